#include "sources/plex/plex_settings.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "util/text.h"

namespace vantro {
namespace {

const char* const kNeedsServerAndToken = "Plex needs both a server address and a token";
const char* const kTokenFixedForServer =
    "the Plex token is set by an option or VANTRO_PLEX_TOKEN; set the Plex server the same way to change it";

std::string unpadded(std::string_view s) { return std::string(trimPastedSpace(s)); }

std::string serverCheck(const SettingValue& v, const SettingTables&) {
  const std::string server = settingText(v);
  if (server.empty()) return {};
  std::string_view rest = server;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lowerASCII(rest.substr(0, sep));
    if (scheme != "http" && scheme != "https") return "Plex server: use http:// or https://";
    rest.remove_prefix(sep + 3);
  }
  // The stored value keeps its scheme and slashes; only the check strips them.
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (!validHost(rest)) return "Plex server: give an address like 192.168.1.20:32400";
  return {};
}

// Both are needed once Plex is on. Asked again for a token that a move to
// another server dropped, the message says which one is missing.
std::string needsServerAndToken(const Config& next, const Config* before) {
  const PlexSettings p = plexSettings(next);
  if (!p.Enabled || (!p.Server.empty() && !p.Token.empty())) return {};
  if (before && p.Token.empty() && !p.Server.empty()) {
    const PlexSettings b = plexSettings(*before);
    if (!b.Token.empty() && !samePlexServer(unpadded(b.Server), p.Server))
      return "Plex needs the token again for a new server address";
  }
  return kNeedsServerAndToken;
}

// A config.json of the first layout (before config_version 2) had no switch:
// a server and a token meant Plex was on. So does a server or token given by
// an option or variable, unless the switch itself is fixed too. In memory
// only; the key stays unlocked.
void switchOnWhenGiven(Config& cfg, const std::map<std::string, std::string>& lockedBy) {
  const auto isLocked = [&](const char* key) { return lockedBy.count(key) > 0; };
  if (isLocked("plex.enabled")) return;
  const PlexSettings p = plexSettings(cfg);
  if ((isLocked("plex.server") || isLocked("plex.token") || cfg.ConfigVersion < 2) && !p.Server.empty() &&
      !p.Token.empty())
    cfg.set("plex.enabled", true);
}

SettingsTable makeTable() {
  SettingsTable t;
  t.section = "plex";
  t.label = "Plex";
  t.enabledKey = "plex.enabled";
  t.statusErrors = true;
  // No option turns Plex on: a server and a token do (switchOnWhenGiven).
  t.settings = {
      SettingDef::flag("plex.enabled", false).fromEnv("VANTRO_PLEX").as(SettingControl::Switch).shows("Plex"),
      SettingDef::text("plex.server", "")
          .fromOption("plex-server", "Plex Media Server address, e.g. 192.168.1.20:32400")
          .fromEnv("VANTRO_PLEX_SERVER")
          .tidiedBy(tidyText)
          .checks(serverCheck)
          .shows("Plex Media Server", "", "192.168.1.20:32400"),
      SettingDef::text("plex.token", "")
          .fromOption("plex-token", "Plex token (X-Plex-Token)")
          .fromEnv("VANTRO_PLEX_TOKEN")
          .tidiedBy(tidyText)
          .as(SettingControl::Secret)
          .shows("Plex token",
                 "[How to find your token](https://support.plex.tv/articles/"
                 "204059436-finding-an-authentication-token-x-plex-token/)",
                 "Paste your token")
          .belongsTo("plex.server", samePlexServer, kTokenFixedForServer),
      SettingDef::text("plex.player", "")
          .fromOption("plex-player", "only follow Plex players whose name contains this")
          .fromEnv("VANTRO_PLEX_PLAYER")
          .tidiedBy(tidyText)
          .shows("Only follow this player (optional)",
                 "Part of a player's name, product or device, e.g. `Plexamp`. Not a name for this server.",
                 "Leave empty to follow every player"),
  };
  t.check = needsServerAndToken;
  t.afterLoad = switchOnWhenGiven;
  return t;
}

// "host:port" of a configured server text, empty when it forms no address.
std::string plexServerKey(std::string_view server) {
  const PlexAddress a = plexSessionsURL(server);
  if (!a.error.empty()) return {};
  auto parsed = boost::urls::parse_uri(a.url);
  if (!parsed) return {};
  std::string host = lowerASCII(parsed->encoded_host());
  uint16_t port = parsed->port_number();
  if (parsed->port().empty()) port = parsed->scheme_id() == boost::urls::scheme::https ? 443 : 0;
  return host + ":" + std::to_string(port);
}

}  // namespace

const SettingsTable& plexSettingsTable() {
  static const SettingsTable table = makeTable();
  return table;
}

PlexSettings plexSettings(const Config& cfg) {
  const SettingsTable& t = plexSettingsTable();
  return {settingFlag(settingIn(cfg, t, "plex.enabled")), settingText(settingIn(cfg, t, "plex.server")),
          settingText(settingIn(cfg, t, "plex.token")), settingText(settingIn(cfg, t, "plex.player"))};
}

PlexAddress plexSessionsURL(std::string_view server) {
  static const char* const kInvalid = "invalid Plex server address";
  std::string s(trimSpace(server));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.find("://") == std::string::npos) s.insert(0, "http://");
  auto parsed = boost::urls::parse_uri(s);
  if (!parsed) return {{}, kInvalid};
  boost::urls::url u = *parsed;
  if (u.encoded_host().empty()) return {{}, kInvalid};
  // Schemes are case-insensitive: "HTTP://box" is the same server as "http://box".
  if (u.scheme_id() == boost::urls::scheme::http || u.scheme_id() == boost::urls::scheme::https) u.set_scheme_id(u.scheme_id());
  if (u.port().empty() && u.scheme_id() == boost::urls::scheme::http) u.set_port_number(32400);
  u.set_encoded_path("/status/sessions");
  u.remove_query();
  return {std::string(u.buffer()), {}};
}

bool samePlexServer(std::string_view a, std::string_view b) {
  const std::string ka = plexServerKey(a), kb = plexServerKey(b);
  if (ka.empty() || kb.empty()) return trimSpace(a) == trimSpace(b);
  return ka == kb;
}

}  // namespace vantro
