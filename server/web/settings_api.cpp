#include "web/settings_api.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/version.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/log.h"
#include "core/app.h"
#include "util/json.h"
#include "util/text.h"
#include "web/http.h"

namespace vantro {

namespace {

using Doc = nlohmann::ordered_json;

// The settings' texts without the blanks pasting brings along.
std::string unpadded(std::string_view s) { return std::string(trimPastedSpace(s)); }

constexpr size_t kMaxBody = 65536;

// Posts run one at a time from the first read of the settings to the save, so
// the running settings and config.json always come from one whole request.
std::mutex postMu;

// plex_token_clear alone; anything but true, a body that cannot be read
// included, counts as false.
bool tokenClear(std::string_view body) {
  Doc doc = Doc::parse(body, nullptr, false);
  if (!doc.is_object()) return false;
  bool clear = false;
  for (const auto& [k, v] : doc.items()) {
    if (!equalFoldASCII(k, "plex_token_clear") || v.is_null()) continue;
    if (!v.is_boolean()) return false;
    clear = v.get<bool>();
  }
  return clear;
}


std::pair<int, std::string> refusal(int status, std::string message) {
  return {status, encodeJSON(nlohmann::json{{"error", std::move(message)}, {"ok", false}})};
}

const std::string kNeedsServerAndToken = "Plex needs both a server address and a token";
const std::string kTokenFixedForServer =
    "the Plex token is set by an option or VANTRO_PLEX_TOKEN; set the Plex server the same way to change it";

const char* const kForeign = "settings can only be changed from this server's own settings page";

}  // namespace

void copySetting(Config& target, std::string_view key, const Config& source) {
  if (key == "port") target.Port = source.Port;
  else if (key == "paused_timeout") target.PausedTimeout = source.PausedTimeout;
  else if (key == "preferred_source") target.PreferredSource = source.PreferredSource;
  else if (key == "bonjour") target.Bonjour = source.Bonjour;
  else if (key == "roon.enabled") target.Roon.Enabled = source.Roon.Enabled;
  else if (key == "roon.core") target.Roon.Core = source.Roon.Core;
  else if (key == "roon.zone") target.Roon.Zone = source.Roon.Zone;
  else if (key == "plex.enabled") target.Plex.Enabled = source.Plex.Enabled;
  else if (key == "plex.server") target.Plex.Server = source.Plex.Server;
  else if (key == "plex.token") target.Plex.Token = source.Plex.Token;
  else if (key == "plex.player") target.Plex.Player = source.Plex.Player;
}

std::string validateSettings(Config& c) {
  c.PreferredSource = lowerASCII(unpadded(c.PreferredSource));
  if (c.PreferredSource != "recent" && c.PreferredSource != "roon" && c.PreferredSource != "plex")
    return "preferred source must be recent, roon or plex";
  if (c.Port < 1 || c.Port > 65535) return "invalid port " + std::to_string(c.Port);
  if (c.PausedTimeout < 0) return "the paused time can't be negative";

  c.Roon.Core = unpadded(c.Roon.Core);
  c.Roon.Zone = unpadded(c.Roon.Zone);
  c.Plex.Server = unpadded(c.Plex.Server);
  c.Plex.Token = unpadded(c.Plex.Token);
  c.Plex.Player = unpadded(c.Plex.Player);

  if (!c.Roon.Core.empty() && !validHost(c.Roon.Core))
    return "Roon Core: give an address like 192.168.1.20 or 192.168.1.20:9330";

  if (!c.Plex.Server.empty()) {
    std::string_view rest = c.Plex.Server;
    if (auto sep = rest.find("://"); sep != std::string_view::npos) {
      std::string scheme = lowerASCII(rest.substr(0, sep));
      if (scheme != "http" && scheme != "https") return "Plex server: use http:// or https://";
      rest.remove_prefix(sep + 3);
    }
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (!validHost(rest)) return "Plex server: give an address like 192.168.1.20:32400";
  }

  if (c.Plex.Enabled && (c.Plex.Server.empty() || c.Plex.Token.empty()))
    return kNeedsServerAndToken;
  return {};
}

std::string lockedSettingsError(const LoadResult& loaded) {
  for (const auto& [key, by] : loaded.lockedBy) {
    // Whether Plex is on is no value of its own to check: with a server or
    // token missing, the source says so in the feed.
    if (key == "plex.enabled") continue;
    Config probe;  // the defaults, which pass, with this one value
    copySetting(probe, key, loaded.cfg);
    if (std::string err = validateSettings(probe); !err.empty()) return by + ": " + err;
  }
  return {};
}

std::string saveSettings(const Config& cfg) {
  Config file;  // the defaults
  std::string text;
  if (readFile(configPath(cfg.dataDir), text)) {
    Config read = file;
    if (decodeConfig(text, read).empty()) file = std::move(read);  // else the defaults stay
  }
  file.dataDir = cfg.dataDir;
  for (auto key : kSettingKeys)
    if (!cfg.isLocked(key)) copySetting(file, key, cfg);
  return saveConfig(file);
}

namespace {

// The name in a Host header, an Origin's host or an allowed-host entry: without
// the port, the brackets of an IPv6 address or a final dot. Empty when malformed.
std::string_view nameOf(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return {};
    return host.substr(1, close - 1);
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos && colon == host.rfind(':')) {
    host = host.substr(0, colon);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

bool isAddress(std::string_view name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(name), ec);
  return !ec;
}

// A name with at least one label under suffix (".local", ".home.arpa").
bool under(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size() || name[name.size() - suffix.size() - 1] == '.') return false;
  return equalFoldASCII(name.substr(name.size() - suffix.size()), suffix);
}

// Whether name is one of the comma-separated entries of allowed.
bool listed(std::string_view name, std::string_view allowed) {
  while (!allowed.empty()) {
    const size_t comma = allowed.find(',');
    const std::string trimmed = unpadded(allowed.substr(0, comma));
    const std::string_view entry = nameOf(trimmed);
    allowed = comma == std::string_view::npos ? std::string_view{} : allowed.substr(comma + 1);
    if (!entry.empty() && equalFoldASCII(entry, name)) return true;
  }
  return false;
}

std::string refusedName(std::string_view name) {
  std::string out(kForeign);
  // Only a name that could be written into the variable is repeated back, and
  // not an address or localhost: refused with those, it is the port that differs.
  if (!name.empty() && validHost(name) && !isAddress(name) && !equalFoldASCII(name, "localhost")) {
    out.append("; to change them through ").append(name).append(", start the server with ");
    out.append(kAllowedHostsVariable).append("=").append(name);
  }
  return out;
}

}  // namespace

bool ownHostName(std::string_view host, std::string_view machine, std::string_view allowedHosts) {
  const std::string_view name = nameOf(host);
  if (name.empty()) return false;
  if (isAddress(name)) return true;
  if (!validHost(name)) return false;
  // Names that public DNS does not serve cannot be rebound by a web page.
  if (equalFoldASCII(name, "localhost") || under(name, ".local") || under(name, ".home.arpa")) return true;
  if (listed(name, allowedHosts)) return true;
  const std::string_view first = machine.substr(0, machine.find('.'));
  return (!machine.empty() && equalFoldASCII(name, machine)) || (!first.empty() && equalFoldASCII(name, first));
}

std::string settingsPostRefusal(std::optional<std::string_view> origin, std::string_view host,
                                std::string_view machine, std::string_view allowedHosts) {
  if (!origin) return {};
  auto url = boost::urls::parse_uri(*origin);
  if (!url) return kForeign;
  // Behind a reverse proxy that sends its own Host, the name the page was
  // opened under is only in Origin; a listed name is taken there too.
  const std::string_view originName = nameOf(url->encoded_host_and_port());
  if (!equalFoldASCII(url->encoded_host_and_port(), host) && !listed(originName, allowedHosts)) {
    return refusedName(originName);
  }
  // A page from a rebound DNS name sends an Origin that matches its Host, so
  // the Host itself must name this machine.
  if (!ownHostName(host, machine, allowedHosts)) return refusedName(nameOf(host));
  return {};
}

std::string settingsJSON(const NowPlaying& app) {
  Config c = app.conf();
  const bool tokenSet = !c.Plex.Token.empty();
  nlohmann::json locked = nlohmann::json::array();
  if (c.locked)
    for (const auto& k : *c.locked) locked.push_back(k);  // a std::set walks in byte order

  auto b = [](bool v) { return v ? "true" : "false"; };
  auto s = [](const std::string& v) { return encodeJSON(v); };
  std::string settings;
  settings.reserve(320);
  settings.append("{\"config_version\":").append(std::to_string(c.ConfigVersion));
  settings.append(",\"port\":").append(std::to_string(c.Port));
  settings.append(",\"paused_timeout\":").append(std::to_string(c.PausedTimeout));
  settings.append(",\"preferred_source\":").append(s(c.PreferredSource));
  settings.append(",\"bonjour\":").append(b(c.Bonjour));
  settings.append(",\"roon\":{\"enabled\":").append(b(c.Roon.Enabled));
  settings.append(",\"core\":").append(s(c.Roon.Core));
  settings.append(",\"zone\":").append(s(c.Roon.Zone));
  settings.append("},\"plex\":{\"enabled\":").append(b(c.Plex.Enabled));
  settings.append(",\"server\":").append(s(c.Plex.Server));
  settings.append(",\"token\":\"\"");
  settings.append(",\"player\":").append(s(c.Plex.Player));
  settings.append("}}");

  std::string out;
  out.reserve(settings.size() + 256);
  out.append("{\"file\":").append(s(configPath(c.dataDir)));
  out.append(",\"locked\":").append(encodeJSON(locked));
  out.append(",\"log\":").append(s(logPath(c.dataDir)));
  out.append(",\"platform\":").append(s(platformName()));
  out.append(",\"plex_token_set\":").append(b(tokenSet));
  out.append(",\"settings\":").append(settings);
  out.append(",\"version\":").append(s(std::string(kVersion)));
  out.append("}");
  return out;
}

std::pair<int, std::string> postSettings(NowPlaying& app, const HttpRequest& req) {
  if (!lowerASCII(req.header("Content-Type")).starts_with("application/json"))
    return refusal(415, "send the settings as application/json");

  const std::string allowed = processEnv(kAllowedHostsVariable).value_or("");
  if (std::string refused = settingsPostRefusal(req.findHeader("Origin"), req.header("Host"), hostName(), allowed);
      !refused.empty()) {
    return refusal(403, std::move(refused));
  }

  std::string_view body = req.body;
  if (body.size() > kMaxBody) body = body.substr(0, kMaxBody);

  std::lock_guard lock(postMu);
  const Config cur = app.conf();

  Config posted = cur;
  posted.Plex.Token.clear();
  std::string err = decodeConfig(body, posted);
  if (!err.empty()) return refusal(400, "bad settings: " + err);
  const bool tokenGiven = !posted.Plex.Token.empty();
  if (!tokenGiven && !tokenClear(body)) posted.Plex.Token = cur.Plex.Token;

  Config next = cur;
  for (auto key : kSettingKeys)
    if (!cur.isLocked(key)) copySetting(next, key, posted);

  // The stored token belongs to the server it was given for. Kept across a
  // move to another host or port, it would be sent to whatever address any
  // client on the network posts; so such a move needs the token again.
  // A token fixed for the run cannot be asked for again, and must not follow a
  // posted address either: the server it goes to is fixed the same way.
  if (cur.isLocked("plex.token") && !cur.Plex.Token.empty() && !unpadded(next.Plex.Server).empty() &&
      !samePlexServer(unpadded(cur.Plex.Server), unpadded(next.Plex.Server)))
    return refusal(400, kTokenFixedForServer);

  const bool tokenDropped = !tokenGiven && !cur.isLocked("plex.token") && !next.Plex.Token.empty() &&
                            !samePlexServer(unpadded(cur.Plex.Server), unpadded(next.Plex.Server));
  if (tokenDropped) next.Plex.Token.clear();

  if (err = validateSettings(next); !err.empty()) {
    // Say which of the two is missing when it is only the dropped token.
    if (tokenDropped && err == kNeedsServerAndToken && !next.Plex.Server.empty())
      err = "Plex needs the token again for a new server address";
    return refusal(400, err);
  }
  if (err = app.Apply(next); !err.empty()) return refusal(400, err);

  nlohmann::json answer{{"ok", true}, {"port", next.Port}};
  if (err = saveSettings(next); !err.empty()) {
    logParts("Settings could not be saved:", err);
    answer["warning"] = "Applied, but not saved to config.json: " + err;
  } else {
    logLine("Settings saved");
  }
  return {200, encodeJSON(answer)};
}

}  // namespace vantro
