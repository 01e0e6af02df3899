/*
 * Joins the path of history.json and keeps the clock; Observe records nothing and List returns no
 * items.
 */
#include "history.h"

#include "platform/files.h"

namespace vantro {

History::History(std::string dataDir, Clock clock) : path(joinPath(dataDir, "history.json")), now(std::move(clock)) {}
void History::Observe(const Track&) {}
std::vector<HistoryItem> History::List(int, const std::string&, const std::string&) const { return {}; }

}  // namespace vantro
