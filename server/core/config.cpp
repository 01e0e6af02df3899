#include "core/config.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "util/json.h"
#include "util/text.h"
#include "core/version.h"

namespace vantro {
namespace {

// ---------------------------------------------------------------- options

enum class Kind { Text, Integer, Boolean };

struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// In the order of the usage text.
constexpr OptionDef kOptions[] = {
    {"data", Kind::Text, "folder for config.json and the Roon pairing"},
    {"port", Kind::Integer, "HTTP port (default 8765)"},
    {"paused-timeout", Kind::Integer,
     "seconds a paused player still counts as now playing, 0 = forever (default 300)"},
    {"prefer", Kind::Text, "source that wins when several play: recent, roon or plex"},
    {"no-bonjour", Kind::Boolean, "don't announce on the LAN (_vantro._tcp)"},
    {"no-roon", Kind::Boolean, "turn Roon off"},
    {"roon-core", Kind::Text, "Roon Core address (host or host:port); empty = discover"},
    {"roon-zone", Kind::Text, "Roon zone to follow; empty = whichever is playing"},
    {"plex-server", Kind::Text, "Plex Media Server address, e.g. 192.168.1.20:32400"},
    {"plex-token", Kind::Text, "Plex token (X-Plex-Token)"},
    {"plex-player", Kind::Text, "only follow Plex players whose name contains this"},
    {"version", Kind::Boolean, "print the version and exit"},
    {"healthcheck", Kind::Boolean, "ask the server running on the port for /health; exit 0 if it answers, else 1"},
};

struct Target {
  std::string* text = nullptr;
  int64_t* integer = nullptr;
  bool* boolean = nullptr;
};

Target targetOf(std::string_view name, Options& o) {
  if (name == "data") return {&o.data};
  if (name == "port") return {nullptr, &o.port};
  if (name == "paused-timeout") return {nullptr, &o.pausedTimeout};
  if (name == "prefer") return {&o.prefer};
  if (name == "no-bonjour") return {nullptr, nullptr, &o.noBonjour};
  if (name == "no-roon") return {nullptr, nullptr, &o.noRoon};
  if (name == "roon-core") return {&o.roonCore};
  if (name == "roon-zone") return {&o.roonZone};
  if (name == "plex-server") return {&o.plexServer};
  if (name == "plex-token") return {&o.plexToken};
  if (name == "plex-player") return {&o.plexPlayer};
  if (name == "version") return {nullptr, nullptr, &o.version};
  if (name == "healthcheck") return {nullptr, nullptr, &o.healthcheck};
  return {};
}

const OptionDef* findOption(std::string_view name) {
  for (const auto& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

std::optional<bool> parseOptionBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// ---------------------------------------------------------------- environment

std::optional<bool> parseEnvBool(std::string_view raw) {
  const std::string v = lowerASCII(std::string(trimSpace(raw)));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

void applyEnvironment(Config& cfg, std::map<std::string, std::string>& locked, const EnvLookup& env) {
  auto integer = [&](const char* var, const char* key, int64_t& field) {
    auto v = env(var);
    if (!v) return;
    if (auto n = parseDecimal(trimSpace(*v))) {
      field = *n;
      locked[key] = var;
    }
  };
  auto text = [&](const char* var, const char* key, std::string& field) {
    if (auto v = env(var)) {
      field = *v;
      locked[key] = var;
    }
  };
  auto boolean = [&](const char* var, const char* key, bool& field) {
    auto v = env(var);
    if (!v) return;
    if (auto b = parseEnvBool(*v)) {
      field = *b;
      locked[key] = var;
    }
  };
  integer("VANTRO_PORT", "port", cfg.Port);
  integer("VANTRO_PAUSED_TIMEOUT", "paused_timeout", cfg.PausedTimeout);
  text("VANTRO_PREFER", "preferred_source", cfg.PreferredSource);
  boolean("VANTRO_BONJOUR", "bonjour", cfg.Bonjour);
  boolean("VANTRO_ROON", "roon.enabled", cfg.Roon.Enabled);
  text("VANTRO_ROON_CORE", "roon.core", cfg.Roon.Core);
  text("VANTRO_ROON_ZONE", "roon.zone", cfg.Roon.Zone);
  text("VANTRO_PLEX_SERVER", "plex.server", cfg.Plex.Server);
  text("VANTRO_PLEX_TOKEN", "plex.token", cfg.Plex.Token);
  text("VANTRO_PLEX_PLAYER", "plex.player", cfg.Plex.Player);
  boolean("VANTRO_PLEX", "plex.enabled", cfg.Plex.Enabled);
}

void applyOptions(Config& cfg, std::map<std::string, std::string>& locked, const Options& o) {
  auto text = [&](const std::string& value, const char* option, const char* key, std::string& field) {
    if (value.empty()) return;
    field = value;
    locked[key] = option;
  };
  if (o.port > 0) {
    cfg.Port = o.port;
    locked["port"] = "-port";
  }
  if (o.pausedTimeout >= 0) {
    cfg.PausedTimeout = o.pausedTimeout;
    locked["paused_timeout"] = "-paused-timeout";
  }
  text(o.prefer, "-prefer", "preferred_source", cfg.PreferredSource);
  if (o.noBonjour) {
    cfg.Bonjour = false;
    locked["bonjour"] = "-no-bonjour";
  }
  if (o.noRoon) {
    cfg.Roon.Enabled = false;
    locked["roon.enabled"] = "-no-roon";
  }
  text(o.roonCore, "-roon-core", "roon.core", cfg.Roon.Core);
  text(o.roonZone, "-roon-zone", "roon.zone", cfg.Roon.Zone);
  text(o.plexServer, "-plex-server", "plex.server", cfg.Plex.Server);
  text(o.plexToken, "-plex-token", "plex.token", cfg.Plex.Token);
  text(o.plexPlayer, "-plex-player", "plex.player", cfg.Plex.Player);
}

// ---------------------------------------------------------------- config.json reading

using OrderedJSON = nlohmann::ordered_json;

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07u;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3Fu);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

// Invalid UTF-8 inside the file's strings is read as U+FFFD rather than
// refusing a hand-edited file whole; outside strings it stays a syntax error.
std::string replaceInvalidUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    if (size_t len = utf8Length(in, i)) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string syntaxError(std::string_view text, size_t byte) {
  // nlohmann counts the byte that stopped it from 1; its own message quotes
  // the text it last read, which may be a token, so it is not passed on.
  if (byte > text.size()) return "unexpected end of JSON input";
  size_t line = 1, column = 0;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string typeError(const OrderedJSON& v, std::string_view key, std::string_view want) {
  return "cannot decode " + std::string(v.type_name()) + " into " + std::string(key) + " (" + std::string(want) + ")";
}

struct Decoder {
  std::string error;  // the first type error; decoding goes on after it

  void fail(std::string e) {
    if (error.empty()) error = std::move(e);
  }

  void integer(const OrderedJSON& v, std::string_view key, int64_t& field) {
    if (v.is_null()) return;
    if (v.is_number_integer() && v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        field = static_cast<int64_t>(u);
        return;
      }
    } else if (v.is_number_integer()) {
      field = v.get<int64_t>();
      return;
    }
    fail(typeError(v, key, "a whole number within 64 bits"));
  }

  void text(const OrderedJSON& v, std::string_view key, std::string& field) {
    if (v.is_null()) return;
    if (v.is_string()) {
      field = v.get<std::string>();
      return;
    }
    fail(typeError(v, key, "a string"));
  }

  void boolean(const OrderedJSON& v, std::string_view key, bool& field) {
    if (v.is_null()) return;
    if (v.is_boolean()) {
      field = v.get<bool>();
      return;
    }
    fail(typeError(v, key, "true or false"));
  }

  // Walks an object's members in document order, so that of two members
  // naming one field the later one wins.
  template <class Fn>
  void object(const OrderedJSON& v, std::string_view key, Fn&& member) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      fail(typeError(v, key, "an object"));
      return;
    }
    for (const auto& [name, value] : v.items()) member(name, value);
  }
};

// ---------------------------------------------------------------- config.json writing


}  // namespace

// ---------------------------------------------------------------- public

std::string configPath(const std::string& dataDir) { return joinPath(dataDir, "config.json"); }

std::string usageText(const std::string& dataDefault) {
  std::string out = "Usage of vantro-server:\n";
  for (const auto& def : kOptions) {
    out += "  -";
    out += def.name;
    // The integers' defaults only mark "not given"; the setting's own default
    // is in the help text.
    if (def.name == "data") {
      out += " text (default \"" + dataDefault + "\")";
    } else if (def.name == "port") {
      out += " integer (default 0 = not given)";
    } else if (def.name == "paused-timeout") {
      out += " integer (default -1 = not given)";
    } else if (def.kind == Kind::Text) {
      out += " text (default \"\")";
    } else {
      out += " (default false)";
    }
    out += "\n      ";
    out += def.help;
    out += "\n";
  }
  return out;
}

std::string readOptions(const std::vector<std::string>& args, Options& opts, std::string& messages) {
  const std::string dataDefault = opts.data;
  auto fail = [&](std::string msg) {
    messages += msg + "\n" + usageText(dataDefault);
    return msg;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad option syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionDef* def = findOption(name);
    if (!def) {
      if (name == "h" || name == "help") {
        messages += usageText(dataDefault);
        return "help requested";
      }
      return fail("unknown option: -" + name);
    }
    Target t = targetOf(def->name, opts);
    if (def->kind == Kind::Boolean) {
      if (!value) {
        *t.boolean = true;
        continue;
      }
      auto b = parseOptionBool(*value);
      if (!b) return fail("invalid value \"" + *value + "\" for option -" + name + ": not true or false");
      *t.boolean = *b;
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail("option needs a value: -" + name);
      value = args[i++];
    }
    if (def->kind == Kind::Text) {
      *t.text = *value;
    } else if (auto n = parseDecimal(*value)) {
      *t.integer = *n;
    } else {
      return fail("invalid value \"" + *value + "\" for option -" + name + ": not a whole number");
    }
  }
  return {};
}

std::string decodeConfig(std::string_view raw, Config& cfg) {
  const std::string text = replaceInvalidUTF8(raw);
  OrderedJSON doc;
  try {
    doc = OrderedJSON::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return syntaxError(text, e.byte);
  } catch (const nlohmann::json::exception&) {
    // A number too large for a double (1e400) is refused with its digits in
    // the message, so the message is not passed on either.
    return "invalid JSON: a number is out of range";
  }
  if (doc.is_null()) return {};
  Decoder d;
  if (!doc.is_object()) return typeError(doc, "the settings", "an object");
  for (const auto& [name, v] : doc.items()) {
    if (equalFoldASCII(name, "config_version")) {
      d.integer(v, "config_version", cfg.ConfigVersion);
    } else if (equalFoldASCII(name, "port")) {
      d.integer(v, "port", cfg.Port);
    } else if (equalFoldASCII(name, "paused_timeout")) {
      d.integer(v, "paused_timeout", cfg.PausedTimeout);
    } else if (equalFoldASCII(name, "preferred_source")) {
      d.text(v, "preferred_source", cfg.PreferredSource);
    } else if (equalFoldASCII(name, "bonjour")) {
      d.boolean(v, "bonjour", cfg.Bonjour);
    } else if (equalFoldASCII(name, "roon")) {
      d.object(v, "roon", [&](const std::string& m, const OrderedJSON& mv) {
        if (equalFoldASCII(m, "enabled")) d.boolean(mv, "roon.enabled", cfg.Roon.Enabled);
        else if (equalFoldASCII(m, "core")) d.text(mv, "roon.core", cfg.Roon.Core);
        else if (equalFoldASCII(m, "zone")) d.text(mv, "roon.zone", cfg.Roon.Zone);
      });
    } else if (equalFoldASCII(name, "plex")) {
      d.object(v, "plex", [&](const std::string& m, const OrderedJSON& mv) {
        if (equalFoldASCII(m, "enabled")) d.boolean(mv, "plex.enabled", cfg.Plex.Enabled);
        else if (equalFoldASCII(m, "server")) d.text(mv, "plex.server", cfg.Plex.Server);
        else if (equalFoldASCII(m, "token")) d.text(mv, "plex.token", cfg.Plex.Token);
        else if (equalFoldASCII(m, "player")) d.text(mv, "plex.player", cfg.Plex.Player);
      });
    }
  }
  return d.error;
}

std::string configJSON(const Config& cfg, bool hideToken) {
  std::string out;
  out.reserve(512);
  auto str = [&](std::string_view indent, std::string_view key, std::string_view value, bool last = false) {
    out.append(indent).append("\"").append(key).append("\": ");
    appendJSONString(out, value, JsonEscape::file);
    out.append(last ? "\n" : ",\n");
  };
  auto raw = [&](std::string_view indent, std::string_view key, std::string_view value) {
    out.append(indent).append("\"").append(key).append("\": ").append(value).append(",\n");
  };
  auto flag = [](bool b) { return b ? "true" : "false"; };
  out.append("{\n");
  raw("  ", "config_version", "2");
  raw("  ", "port", std::to_string(cfg.Port));
  raw("  ", "paused_timeout", std::to_string(cfg.PausedTimeout));
  str("  ", "preferred_source", cfg.PreferredSource);
  raw("  ", "bonjour", flag(cfg.Bonjour));
  out.append("  \"roon\": {\n");
  raw("    ", "enabled", flag(cfg.Roon.Enabled));
  str("    ", "core", cfg.Roon.Core);
  str("    ", "zone", cfg.Roon.Zone, true);
  out.append("  },\n");
  out.append("  \"plex\": {\n");
  raw("    ", "enabled", flag(cfg.Plex.Enabled));
  str("    ", "server", cfg.Plex.Server);
  str("    ", "token", hideToken ? std::string_view() : std::string_view(cfg.Plex.Token));
  str("    ", "player", cfg.Plex.Player, true);
  out.append("  }\n");
  out.append("}\n");
  return out;
}

std::string saveConfig(const Config& cfg) {
  if (std::string err = makeDirs(cfg.dataDir); !err.empty()) return err;
  return writeFileAtomic(configPath(cfg.dataDir), configJSON(cfg), 0600);
}

LoadResult loadConfig(const std::vector<std::string>& args) {
  std::string messages;
  LoadResult r = loadConfig(args, processEnv, messages);
  if (!messages.empty()) {
    std::fwrite(messages.data(), 1, messages.size(), stderr);
    std::fflush(stderr);
  }
  return r;
}

LoadResult loadConfig(const std::vector<std::string>& args, const EnvLookup& env, std::string& messages) {
  LoadResult r;
  Options opts;
  opts.data = defaultDataDir(env);
  if (std::string err = readOptions(args, opts, messages); !err.empty()) {
    r.error = std::move(err);
    return r;
  }
  if (opts.version) {
    const std::string line = std::string(kAppName) + " " + std::string(kVersion) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }

  r.healthcheck = opts.healthcheck;
  Config& cfg = r.cfg;
  cfg.dataDir = opts.data;
  std::map<std::string, std::string>& locked = r.lockedBy;

  const std::string path = configPath(cfg.dataDir);
  std::string text;
  int err = 0;
  std::string why;
  if (!readFile(path, text, &err, &why)) {
    if (err != ENOENT) {
      r.error = "read " + path + ": " + why;
      return r;
    }
    // The first file holds the defaults only, never what the environment or
    // the options chose for this run. A health check only reads.
    if (opts.healthcheck) {
      r.line = "Settings: defaults";
    } else if (r.saveError = saveConfig(cfg); r.saveError.empty()) {
      cfg.created = true;
      r.line = "Settings: " + path + " (created)";
    } else {
      r.line = "Settings: defaults (could not write " + path + ")";
    }
  } else {
    cfg.ConfigVersion = 0;
    if (std::string derr = decodeConfig(text, cfg); !derr.empty()) {
      r.error = path + ": " + derr;
      return r;
    }
    r.line = "Settings: " + path;
  }

  applyEnvironment(cfg, locked, env);
  applyOptions(cfg, locked, opts);

  const auto isLocked = [&](const char* key) { return locked.count(key) > 0; };
  if (!isLocked("plex.enabled") && (isLocked("plex.server") || isLocked("plex.token") || cfg.ConfigVersion < 2) &&
      !cfg.Plex.Server.empty() && !cfg.Plex.Token.empty()) {
    cfg.Plex.Enabled = true;
  }

  cfg.PreferredSource = lowerASCII(std::string(trimSpace(cfg.PreferredSource)));

  if (cfg.Port < 1 || cfg.Port > 65535) {
    r.error = "invalid port " + std::to_string(cfg.Port);
    return r;
  }
  std::set<std::string> keys;
  for (const auto& [key, by] : locked) keys.insert(key);
  cfg.locked = std::make_shared<const std::set<std::string>>(std::move(keys));
  return r;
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

// "host:port" of a configured server text, empty when it forms no address.
static std::string plexServerKey(std::string_view server) {
  const PlexAddress a = plexSessionsURL(server);
  if (!a.error.empty()) return {};
  auto parsed = boost::urls::parse_uri(a.url);
  if (!parsed) return {};
  std::string host = lowerASCII(parsed->encoded_host());
  uint16_t port = parsed->port_number();
  if (parsed->port().empty()) port = parsed->scheme_id() == boost::urls::scheme::https ? 443 : 0;
  return host + ":" + std::to_string(port);
}

bool samePlexServer(std::string_view a, std::string_view b) {
  const std::string ka = plexServerKey(a), kb = plexServerKey(b);
  if (ka.empty() || kb.empty()) return trimSpace(a) == trimSpace(b);
  return ka == kb;
}

}  // namespace vantro
