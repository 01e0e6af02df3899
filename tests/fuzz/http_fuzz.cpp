// Feeds arbitrary request targets, query strings, display headers and
// history files to the parsers of the request path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "history.h"
#include "http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto [path, query] = vantro::splitTarget(in);
  if (path.empty()) __builtin_trap();
  for (const auto& [k, v] : vantro::parseQuery(query)) {
    for (char c : k)
      if (c >= 'A' && c <= 'Z') __builtin_trap();  // keys come out lower-cased
    (void)v;
  }
  const int limit = vantro::historyLimit(in);
  if (limit < 1 || limit > 200) __builtin_trap();
  (void)vantro::commandValue(in);
  (void)vantro::validHost(in);

  vantro::DisplayList displays;
  displays.Saw(in, "192.0.2.1");
  const auto list = displays.List();
  if (list.size() != 1) __builtin_trap();
  (void)vantro::encodeJSON(list);

  // A history file read back and written again reads the same.
  const auto items = vantro::parseHistory(in);
  std::string doc;
  vantro::appendHistoryItems(doc, items, true);
  const auto again = vantro::parseHistory(doc);
  if (again.size() != items.size()) __builtin_trap();
  for (size_t i = 0; i < items.size(); ++i) {
    const auto &a = items[i], &b = again[i];
    if (a.Title != b.Title || a.Artist != b.Artist || a.Album != b.Album || a.Source != b.Source ||
        a.Zone != b.Zone || a.PlayedAt != b.PlayedAt)
      __builtin_trap();
  }
  return 0;
}
