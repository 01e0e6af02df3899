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
#include "web/request_reader.h"

namespace vantro {

namespace {

using Doc = nlohmann::ordered_json;

// The settings' texts without the blanks pasting brings along.
std::string unpadded(std::string_view s) { return std::string(trimPastedSpace(s)); }

// Posts run one at a time from the first read of the settings to the save, so
// the running settings and config.json always come from one whole request.
std::mutex postMu;

// "<name>_clear" alone (name: a secret's key with "_" for "."); anything but
// true, a body that cannot be read included, counts as false.
bool clearAsked(std::string_view body, std::string_view name) {
  Doc doc = Doc::parse(body, nullptr, false);
  if (!doc.is_object()) return false;
  bool clear = false;
  for (const auto& [k, v] : doc.items()) {
    if (!equalFoldASCII(k, name) || v.is_null()) continue;
    if (!v.is_boolean()) return false;
    clear = v.get<bool>();
  }
  return clear;
}

// "plex.token" -> "plex_token": the name of a secret's flags in the API.
std::string flagName(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

std::pair<int, std::string> refusal(int status, std::string message) {
  return {status, encodeJSON(nlohmann::json{{"error", std::move(message)}, {"ok", false}})};
}

const char* const kForeign = "settings can only be changed from this server's own settings page";

}  // namespace

std::string validateSettings(Config& c, const Config* before) { return checkSettings(c, before); }

std::string saveSettings(const Config& cfg) {
  Config file;  // the defaults
  file.tables = cfg.tables;
  std::string text;
  if (readFile(configPath(cfg.dataDir), text)) {
    Config read = file;
    if (decodeConfig(text, read).empty()) file = std::move(read);  // else the defaults stay
  }
  file.dataDir = cfg.dataDir;
  for (const SettingDef* d : cfg.tables->all())
    if (!cfg.isLocked(d->key)) copySetting(file, d->key, cfg);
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

namespace {

std::string_view controlName(SettingControl c) {
  switch (c) {
    case SettingControl::Switch: return "switch";
    case SettingControl::Check: return "check";
    case SettingControl::Text: return "text";
    case SettingControl::Secret: return "secret";
    case SettingControl::Number: return "number";
    case SettingControl::Choice: return "choice";
  }
  return "text";
}

// What the page shows of one setting.
nlohmann::ordered_json fieldOf(const SettingDef& d, const SettingTables& tables) {
  const char* kind = d.kind == SettingKind::Boolean ? "boolean" : d.kind == SettingKind::Integer ? "integer" : "text";
  nlohmann::ordered_json f{{"key", d.key}, {"kind", kind}, {"control", controlName(d.control)}, {"label", d.label}};
  if (!d.hint.empty()) f["hint"] = d.hint;
  if (!d.placeholder.empty()) f["placeholder"] = d.placeholder;
  if (!d.boundTo.empty()) f["bound_to"] = d.boundTo;
  if (d.suggestsZones) f["suggests_zones"] = true;
  if (d.min < d.max) {
    f["min"] = d.min;
    f["max"] = d.max;
  }
  if (d.control == SettingControl::Choice) {
    auto choices = nlohmann::ordered_json::array();
    for (const auto& c : d.choices) choices.push_back({{"value", c.value}, {"text", c.text}});
    if (d.sourceChoice)
      for (const auto* t : tables.tables())
        if (!t->section.empty()) choices.push_back({{"value", t->section}, {"text", t->label}});
    f["choices"] = std::move(choices);
  }
  return f;
}

// The page's form, from the tables: a section per source, then the
// server's own settings.
nlohmann::ordered_json formOf(const SettingTables& tables) {
  auto sections = nlohmann::ordered_json::array();
  auto add = [&](const SettingsTable& t) {
    nlohmann::ordered_json s{{"id", t.section.empty() ? "general" : t.section}, {"label", t.label}};
    if (!t.enabledKey.empty()) s["switch"] = t.enabledKey;
    if (t.statusErrors) s["status_errors"] = true;
    auto fields = nlohmann::ordered_json::array();
    for (const auto& d : t.settings)
      if (d.key != t.enabledKey) fields.push_back(fieldOf(d, tables));
    if (const SettingDef* sw = t.enabledKey.empty() ? nullptr : tables.find(t.enabledKey)) s["label"] = sw->label;
    s["fields"] = std::move(fields);
    sections.push_back(std::move(s));
  };
  for (const auto* t : tables.tables())
    if (!t->section.empty()) add(*t);
  for (const auto* t : tables.tables())
    if (t->section.empty()) add(*t);
  return sections;
}

}  // namespace

std::string settingsJSON(const NowPlaying& app) {
  const Config c = app.conf();
  const SettingTables& tables = *c.tables;
  nlohmann::json locked = nlohmann::json::array();
  if (c.locked)
    for (const auto& k : *c.locked) locked.push_back(k);  // a std::set walks in byte order

  // The settings in config.json's order, every secret as "".
  std::string settings = "{\"config_version\":" + std::to_string(c.ConfigVersion);
  auto value = [&](const SettingDef& d) {
    const SettingValue v = d.secret ? SettingValue(std::string()) : c.value(d.key);
    if (const auto* b = std::get_if<bool>(&v)) settings.append(*b ? "true" : "false");
    else if (const auto* n = std::get_if<int64_t>(&v)) settings.append(std::to_string(*n));
    else settings.append(encodeJSON(std::get<std::string>(v)));
  };
  for (const auto* t : tables.tables()) {
    if (t->section.empty()) {
      for (const auto& d : t->settings) {
        settings.append(",").append(encodeJSON(std::string(d.name()))).append(":");
        value(d);
      }
      continue;
    }
    settings.append(",").append(encodeJSON(t->section)).append(":{");
    for (size_t i = 0; i < t->settings.size(); ++i) {
      const SettingDef& d = t->settings[i];
      settings.append(i ? "," : "").append(encodeJSON(std::string(d.name()))).append(":");
      value(d);
    }
    settings.append("}");
  }
  settings.append("}");

  // The document's members in ascending byte order of their keys.
  std::map<std::string, std::string> doc;
  doc["file"] = encodeJSON(configPath(c.dataDir));
  doc["form"] = encodeJSON(formOf(tables));
  doc["locked"] = encodeJSON(locked);
  doc["log"] = encodeJSON(logPath(c.dataDir));
  doc["platform"] = encodeJSON(platformName());
  doc["settings"] = std::move(settings);
  doc["version"] = encodeJSON(std::string(kVersion));
  // Whether each secret is stored: the secret itself never leaves the server.
  for (const SettingDef* d : tables.all())
    if (d->secret) doc[flagName(d->key) + "_set"] = c.text(d->key).empty() ? "false" : "true";

  std::string out = "{";
  for (const auto& [k, v] : doc) {
    if (out.size() > 1) out.append(",");
    out.append(encodeJSON(k)).append(":").append(v);
  }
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
  if (body.size() > kMaxSettingsBody) body = body.substr(0, kMaxSettingsBody);

  std::lock_guard lock(postMu);
  const Config cur = app.conf();
  const SettingTables& tables = *cur.tables;

  // A page that never shows a secret keeps it by sending it empty, and
  // removes it only with "<key>_clear" true.
  Config posted = cur;
  for (const SettingDef* d : tables.all())
    if (d->secret) posted.set(d->key, std::string());
  std::string err = decodeConfig(body, posted);
  if (!err.empty()) return refusal(400, "bad settings: " + err);
  std::set<std::string> secretsGiven;
  for (const SettingDef* d : tables.all()) {
    if (!d->secret) continue;
    if (!posted.text(d->key).empty()) secretsGiven.insert(d->key);
    else if (!clearAsked(body, flagName(d->key) + "_clear")) posted.set(d->key, cur.value(d->key));
  }

  // Locked settings keep their values whatever the post says.
  Config next = cur;
  for (const SettingDef* d : tables.all())
    if (!cur.isLocked(d->key)) copySetting(next, d->key, posted);
  if (err = keepSecretsWithTheirPlaces(cur, next, secretsGiven); !err.empty()) return refusal(400, err);

  if (err = validateSettings(next, &cur); !err.empty()) return refusal(400, err);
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
