/*
 * Builds the base address from the LAN address and a port; the settings functions here return
 * fixed answers and change nothing.
 */
#include "settings.h"

#include "runner.h"
#include "state.h"

namespace vantro {

std::string baseURL(int64_t port) { return "http://" + localIP() + ":" + std::to_string(port); }
std::string validateSettings(Config&) { return {}; }
void copySetting(Config&, std::string_view, const Config&) {}
std::string App::settingsJSON() const { return "{}"; }
std::pair<int, std::string> App::postSettings(const HttpRequest&) { return {400, "{}"}; }

}  // namespace vantro
