#pragma once
// The settings API: the settings document, posted settings and the check
// that a post comes from this server's own page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config.h"

namespace vantro {

class NowPlaying;
struct HttpRequest;

// The "/settings.json" document: the settings with every secret as "" and a
// "<key>_set" flag for each ("plex_token_set"), the locked keys, the paths,
// and the form the settings page builds from the tables.
std::string settingsJSON(const NowPlaying& app);

// Takes a "POST /settings": checks where it comes from and what it holds,
// applies it through app.Apply and saves config.json. The status and body of
// the answer.
std::pair<int, std::string> postSettings(NowPlaying& app, const HttpRequest& req);

// Checks and tidies posted settings in place by their tables (checkSettings);
// before is the running settings. Returns the message, empty when valid.
std::string validateSettings(Config& cfg, const Config* before = nullptr);

// Writes config.json for cfg's data folder: the unlocked settings from cfg, the
// locked ones as the file (or the defaults) already had them, so a value forced
// by an option or the environment never reaches the file. Returns an error text,
// empty on success. Callers that may save at the same time serialise their calls.
std::string saveSettings(const Config& cfg);

// The environment variable that lists further names, comma-separated, under
// which the settings page may change the settings (a LAN DNS name, the name
// of a reverse proxy); letter case and ports do not matter.
inline constexpr const char* kAllowedHostsVariable = "VANTRO_ALLOWED_HOSTS";

// Whether a Host header (with or without port) names this machine: an IP
// address literal, "localhost", machineName or its first label, a name under
// ".local" or ".home.arpa", or a name listed in allowedHosts (the value of
// kAllowedHostsVariable), all compared without regard to letter case.
// Settings changes are taken only through such a name, which keeps a page
// served from a rebound DNS name from changing them.
bool ownHostName(std::string_view hostHeader, std::string_view machineName, std::string_view allowedHosts = {});

// Why a settings post with these Origin (nothing when absent) and Host
// headers is refused, empty when it is taken. Browsers send Origin with every
// POST, and the guard is against pages in browsers: a post without one (a
// script, a home-automation system) is taken whatever its Host. With one
// ("null" included), the Origin must equal the Host or name a listed host, and
// the Host must pass ownHostName. A refusal names the host and how to allow it.
std::string settingsPostRefusal(std::optional<std::string_view> origin, std::string_view host,
                                std::string_view machineName, std::string_view allowedHosts);

}  // namespace vantro
