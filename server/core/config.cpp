/*
 * Builds the settings of a run in layers, each later one overwriting the earlier: the tables'
 * defaults, config.json, the environment, then the command-line options. Rows of the setting
 * tables drive nearly all of it: a row gives a setting's kind, its names in each layer and its
 * tidy and check functions, and the code walks the rows. loadConfig runs the layers in that order,
 * then tidies, calls the afterLoad hooks, checks, and publishes the locked keys last.
 * checkSettings and keepSecretsWithTheirPlaces use the same rows on a record that is to replace
 * another. Errors travel as texts, with empty meaning success.
 */
#include "core/config.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "util/json.h"
#include "util/text.h"
#include "core/version.h"

namespace vantro {
namespace {

// ---------------------------------------------------------------- options

enum class Kind { Text, Integer, Boolean };

// An option of the reader: the three of the program itself, and one for each
// setting that has one.
struct OptionDef {
  std::string name;
  Kind kind;
  std::string help;
  // Null for data, version and healthcheck, which have no row behind them; readOptions stores
  // those in fields of Options instead of its values map. Otherwise it points into the tables, so
  // an OptionDef must not outlive them.
  const SettingDef* setting = nullptr;
};

Kind kindOf(SettingKind k) {
  switch (k) {
    case SettingKind::Boolean: return Kind::Boolean;
    case SettingKind::Integer: return Kind::Integer;
    case SettingKind::Text: break;
  }
  return Kind::Text;
}

// In the order of the usage text: -data, the settings' options table by
// table, then -version and -healthcheck.
std::vector<OptionDef> optionList(const SettingTables& tables) {
  // Both usageText and readOptions work from this list, so an option that is accepted is also one
  // that is documented.
  std::vector<OptionDef> out;
  out.push_back({"data", Kind::Text, "folder for config.json and the Roon pairing"});
  for (const SettingDef* d : tables.all()) {
    if (d->option.empty()) continue;
    std::string help = d->optionHelp;
    if (d->sourceChoice) help += tables.sourceChoices();
    out.push_back({d->option, kindOf(d->kind), std::move(help), d});
  }
  out.push_back({"version", Kind::Boolean, "print the version and exit"});
  out.push_back({"healthcheck", Kind::Boolean, "ask the server running on the port for /health; exit 0 if it answers, else 1"});
  return out;
}

// What an option holds when it is not given.
SettingValue unsetValue(const SettingDef& d) {
  // These must stay the values that applyOptions takes as not given: false, the row's optionUnset
  // and the empty text. Otherwise an option nobody passed would overwrite the file and lock its
  // key.
  switch (d.kind) {
    case SettingKind::Boolean: return false;
    case SettingKind::Integer: return d.optionUnset;
    case SettingKind::Text: break;
  }
  return std::string();
}

// Takes exact spellings only, without trimming: "yes" and "tRUE" give nullopt, which readOptions
// turns into an error. The environment's reader below is more lenient.
std::optional<bool> parseOptionBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// ---------------------------------------------------------------- environment

std::optional<bool> parseEnvBool(std::string_view raw) {
  // Spaces around the word and letter case do not matter here, so " Yes " reads as true. The
  // single letters t and f, which options accept, are not read.
  const std::string v = lowerASCII(std::string(trimSpace(raw)));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

// Runs after the file is decoded, so a variable wins over config.json. The map entry records which
// variable fixed the key, so that a later error can name it.
void applyEnvironment(Config& cfg, std::map<std::string, std::string>& locked, const EnvLookup& env) {
  for (const SettingDef* d : cfg.tables->all()) {
    if (d->env.empty()) continue;
    auto v = env(d->env);
    if (!v) continue;
    std::optional<SettingValue> value;
    switch (d->kind) {
      case SettingKind::Integer:
        // An integer that does not parse leaves value empty, which is how the line after the
        // switch tells it from a usable one.
        if (auto n = parseDecimal(trimSpace(*v))) value = *n;
        break;
      case SettingKind::Boolean:
        if (auto b = parseEnvBool(*v)) value = *b;
        break;
      case SettingKind::Text:
        value = *v;  // even empty: an empty value clears the setting
        break;
    }
    if (!value) continue;  // unreadable: ignored, the key stays unlocked
    cfg.set(d->key, std::move(*value));
    locked[d->key] = d->env;
  }
}

// Runs after applyEnvironment, so an option beats a variable for the same key and also replaces it
// as the recorded holder of the lock.
void applyOptions(Config& cfg, std::map<std::string, std::string>& locked, const Options& o) {
  for (const SettingDef* d : cfg.tables->all()) {
    if (d->option.empty()) continue;
    std::optional<SettingValue> value;
    switch (d->kind) {
      case SettingKind::Integer:
        // Only a number above optionUnset counts as given. With an optionUnset of 0, passing 0 or
        // -5 changes nothing; with -1, passing 0 takes effect.
        if (const int64_t n = o.integer(d->option); n > d->optionUnset) value = n;
        break;
      case SettingKind::Boolean:
        // The flag says only that the switch was given; what it sets is the row's switchValue,
        // which may be false for an option that turns something off. Passing =false is the same as
        // leaving the option out.
        if (o.flag(d->option)) value = d->switchValue;
        break;
      case SettingKind::Text:
        // Unlike a variable, an empty option text cannot clear a setting: it counts as not given.
        if (std::string t = o.text(d->option); !t.empty()) value = std::move(t);
        break;
    }
    if (!value) continue;
    cfg.set(d->key, std::move(*value));
    locked[d->key] = "-" + d->option;
  }
}

// ---------------------------------------------------------------- config.json reading

using OrderedJSON = nlohmann::ordered_json;

// Invalid UTF-8 inside the file's strings is read as U+FFFD rather than
// refusing a hand-edited file whole; outside strings it stays a syntax error.
std::string replaceInvalidUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    if (const Utf8Char d = decodeUTF8(in, i); d.valid) {
      out.append(in.substr(i, d.len));
      i += d.len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moves on by a single byte, so each bad byte gets its own U+FFFD and reading picks up again
      // at the next valid character. The bytes "a", 0xFF, "b" become "a", U+FFFD, "b".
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
  // Names the JSON type and never the value, so the contents of a misplaced member stay out of the
  // message. A text where a number belongs reads "cannot decode string into port (a whole number
  // within 64 bits)".
  return "cannot decode " + std::string(v.type_name()) + " into " + std::string(key) + " (" + std::string(want) + ")";
}

// Reads members into a record while gathering at most one error. A member of the wrong type leaves
// its field as it was, and the members after it are still read.
struct Decoder {
  std::string error;  // the first type error; decoding goes on after it

  void fail(std::string e) {
    if (error.empty()) error = std::move(e);
  }

  // Each reads v into field and answers whether it did; null leaves field.
  bool integer(const OrderedJSON& v, std::string_view key, int64_t& field) {
    if (v.is_null()) return false;
    // The library also calls unsigned numbers integers, so this branch takes the non-negative ones
    // and the next the negative ones. 9223372036854775808 is one above the int64 maximum: it
    // passes the test here, fails the range check and falls through to the error. Numbers with a
    // fraction or exponent, even 1.0, match neither branch.
    if (v.is_number_integer() && v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        field = static_cast<int64_t>(u);
        return true;
      }
    } else if (v.is_number_integer()) {
      field = v.get<int64_t>();
      return true;
    }
    fail(typeError(v, key, "a whole number within 64 bits"));
    return false;
  }

  bool text(const OrderedJSON& v, std::string_view key, std::string& field) {
    if (v.is_null()) return false;
    if (v.is_string()) {
      field = v.get<std::string>();
      return true;
    }
    fail(typeError(v, key, "a string"));
    return false;
  }

  bool boolean(const OrderedJSON& v, std::string_view key, bool& field) {
    if (v.is_null()) return false;
    if (v.is_boolean()) {
      field = v.get<bool>();
      return true;
    }
    fail(typeError(v, key, "true or false"));
    return false;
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

  // One setting's member.
  void setting(const OrderedJSON& v, const SettingDef& d, Config& cfg) {
    switch (d.kind) {
      case SettingKind::Integer: {
        // Decoding goes through a local because Config::set may have to route the value through
        // the row's own setter. On null or a wrong type set is not called, and the value from the
        // layer below stays.
        int64_t n = 0;
        if (integer(v, d.key, n)) cfg.set(d.key, n);
        return;
      }
      case SettingKind::Boolean: {
        bool b = false;
        if (boolean(v, d.key, b)) cfg.set(d.key, b);
        return;
      }
      case SettingKind::Text: {
        std::string t;
        if (text(v, d.key, t)) cfg.set(d.key, std::move(t));
        return;
      }
    }
  }
};

// A row of table whose name inside the section is name, letter case aside.
const SettingDef* memberOf(const SettingsTable& table, std::string_view name) {
  // The returned pointer refers into the table and is valid only as long as the table is. If two
  // names differ only in letter case, the first row wins.
  for (const auto& d : table.settings)
    if (equalFoldASCII(d.name(), name)) return &d;
  return nullptr;
}

// ---------------------------------------------------------------- config.json writing

void appendValue(std::string& out, const SettingValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) out.append(*b ? "true" : "false");
  else if (const auto* n = std::get_if<int64_t>(&v)) out.append(std::to_string(*n));
  else appendJSONString(out, std::get<std::string>(v), JsonEscape::file);
}

// A JSON value of an object no table knows, laid out as the rest of the file.
void appendIndented(std::string& out, const OrderedJSON& v, int depth) {
  // Members sit one level deeper than the bracket that closes them: at depth 1 they are indented
  // by four spaces and the closing bracket by two.
  const std::string in(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string close(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_object() && !v.empty()) {
    out.append("{\n");
    size_t i = 0;
    for (const auto& [name, m] : v.items()) {
      out.append(in);
      appendJSONString(out, name, JsonEscape::file);
      out.append(": ");
      appendIndented(out, m, depth + 1);
      // The counter is raised before the comparison, so a comma follows every member but the last;
      // JSON allows no trailing comma.
      out.append(++i < v.size() ? ",\n" : "\n");
    }
    out.append(close).append("}");
  } else if (v.is_array() && !v.empty()) {
    out.append("[\n");
    size_t i = 0;
    for (const auto& m : v) {
      out.append(in);
      appendIndented(out, m, depth + 1);
      out.append(++i < v.size() ? ",\n" : "\n");
    }
    out.append(close).append("]");
  } else if (v.is_string()) {
    appendJSONString(out, v.get_ref<const std::string&>(), JsonEscape::file);
  } else {
    // Numbers, booleans, null and also empty objects and arrays end here, so the empty ones come
    // out as {} or [] on one line.
    out.append(v.dump());
  }
}

}  // namespace

// ---------------------------------------------------------------- values

SettingValue settingIn(const Config& cfg, const SettingsTable& table, std::string_view key) {
  // Looks only at the stored values and the given table's defaults; neither cfg.tables nor a row's
  // own getter is consulted. A key unknown to both gives false.
  if (auto it = cfg.values.find(key); it != cfg.values.end()) return it->second;
  for (const auto& d : table.settings)
    if (d.key == key) return d.def;
  return false;
}

// A row with its own getter is read through it alone. Otherwise a stored value comes before the
// row's default, so an untouched setting needs no entry. An unknown key gives false rather than an
// error.
SettingValue Config::value(std::string_view key) const {
  const SettingDef* d = tables ? tables->find(key) : nullptr;
  if (d && d->get) return d->get(*this);
  if (auto it = values.find(key); it != values.end()) return it->second;
  if (d) return d->def;
  return false;
}

// Mirrors value(): a row's own setter decides where the value goes, and otherwise it lands in the
// map. A row must therefore keep its getter and setter on the same place, or a value set here
// would not be read back. A key without a row is stored too.
void Config::set(std::string_view key, SettingValue v) {
  const SettingDef* d = tables ? tables->find(key) : nullptr;
  if (d && d->set) {
    d->set(*this, v);
    return;
  }
  if (auto it = values.find(key); it != values.end()) {
    it->second = std::move(v);
  } else {
    values.emplace(std::string(key), std::move(v));
  }
}

void copySetting(Config& target, std::string_view key, const Config& source) {
  // Keys without a row in the target's tables are ignored, so this cannot add stray entries as a
  // plain set would.
  const SettingDef* d = target.tables ? target.tables->find(key) : nullptr;
  if (!d) return;
  target.set(key, source.value(key));
}

// Stops a secret kept from the current settings from following its bound setting to a new place.
// Where the place changed, the old secret is cleared from next unless the caller lists its key as
// newly given. Rows are handled one after another, so next may already be altered when an error is
// returned.
std::string keepSecretsWithTheirPlaces(const Config& cur, Config& next, const std::set<std::string>& secretsGiven) {
  for (const SettingDef* d : cur.tables->all()) {
    if (d->boundTo.empty()) continue;
    // Posted values are tidied only later, by the checks.
    const std::string was(trimPastedSpace(cur.text(d->boundTo)));
    const std::string now(trimPastedSpace(next.text(d->boundTo)));
    // A row may supply its own comparison, for places that can be written in more than one way;
    // without it the trimmed texts must be equal.
    const bool moved = d->sameBoundPlace ? !d->sameBoundPlace(was, now) : was != now;
    if (!moved) continue;
    if (cur.isLocked(d->key)) {
      // A locked secret cannot be cleared here, so the move itself is refused. It is let through
      // if there is no secret to carry along or if the new place is empty.
      if (!cur.text(d->key).empty() && !now.empty()) return d->boundFixedError;
    } else if (!secretsGiven.count(d->key) && !next.text(d->key).empty()) {
      next.set(d->key, std::string());
    }
  }
  return {};
}

// Tidies every value before the first check, since checks should judge what will be stored. The
// tidied values stay in cfg even when an error is returned.
std::string checkSettings(Config& cfg, const Config* before) {
  const SettingTables& tables = *cfg.tables;
  for (const SettingDef* d : tables.all()) {
    if (!d->tidy) continue;
    SettingValue v = cfg.value(d->key);
    d->tidy(v);
    cfg.set(d->key, std::move(v));
  }
  // Two passes over the same rows: those marked checkedFirst, then the rest. Only the first error
  // is returned, so a marked row is reported ahead of an unmarked one that stands earlier in the
  // tables.
  for (const bool first : {true, false}) {
    for (const SettingDef* d : tables.all()) {
      if (d->checkedFirst != first || !d->check) continue;
      if (std::string err = d->check(cfg.value(d->key), tables); !err.empty()) return err;
    }
  }
  // Checks across a whole table come last and can rely on every single value having passed its own
  // check. They also receive the earlier record, to compare with.
  for (const SettingsTable* t : tables.tables()) {
    if (!t->check) continue;
    if (std::string err = t->check(cfg, before); !err.empty()) return err;
  }
  return {};
}

// ---------------------------------------------------------------- options

bool Options::flag(std::string_view name) const {
  // The three readers answer false, 0 or an empty text for a name that is absent. Note that 0 need
  // not equal a row's optionUnset, so readOptions fills in the unset values beforehand.
  auto it = values.find(name);
  return it != values.end() && settingFlag(it->second);
}

int64_t Options::integer(std::string_view name) const {
  auto it = values.find(name);
  return it != values.end() ? settingInteger(it->second) : 0;
}

std::string Options::text(std::string_view name) const {
  auto it = values.find(name);
  return it != values.end() ? settingText(it->second) : std::string();
}

// ---------------------------------------------------------------- public

std::chrono::steady_clock::duration pausedLimit(int64_t seconds) noexcept {
  using Ticks = std::chrono::steady_clock::duration;
  // The longest span the clock can hold, in whole seconds: 9223372036 with nanosecond ticks. From
  // there on the result is pinned to the maximum, because the conversion below would overflow;
  // zero and negative input give zero.
  constexpr int64_t most = std::chrono::duration_cast<std::chrono::seconds>(Ticks::max()).count();
  if (seconds <= 0) return Ticks::zero();
  if (seconds >= most) return Ticks::max();
  return std::chrono::duration_cast<Ticks>(std::chrono::seconds(seconds));
}

std::string configPath(const std::string& dataDir) { return joinPath(dataDir, "config.json"); }

std::string usageText(const std::string& dataDefault, const SettingTables& tables) {
  std::string out = "Usage of vantro-server:\n";
  for (const auto& def : optionList(tables)) {
    out += "  -";
    out += def.name;
    // The integers' defaults only mark "not given"; the setting's own default
    // is in the help text.
    if (def.name == "data") {
      out += " text (default \"" + dataDefault + "\")";
    } else if (def.kind == Kind::Integer) {
      out += " integer (default " + std::to_string(def.setting ? def.setting->optionUnset : 0) + " = not given)";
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

std::string readOptions(const std::vector<std::string>& args, Options& opts, std::string& messages,
                        const SettingTables& tables) {
  // Copied before parsing, because -data may overwrite opts.data and a usage text printed after
  // that must still show the default.
  const std::string dataDefault = opts.data;
  const std::vector<OptionDef> defs = optionList(tables);
  // Gives every setting's option its unset value, while try_emplace leaves values already in opts
  // alone.
  for (const auto& def : defs)
    if (def.setting) opts.values.try_emplace(def.name, unsetValue(*def.setting));
  auto fail = [&](std::string msg) {
    messages += msg + "\n" + usageText(dataDefault, tables);
    return msg;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The first argument that is not an option ends the reading without an error, and so does a
    // lone "-". Whatever follows it is ignored.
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
    // Splits at the first equals sign only, so -data=a=b gives the value "a=b". An empty value
    // after the sign still counts as a value, so the next argument is not taken.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionDef* def = nullptr;
    for (const auto& d : defs)
      if (d.name == name) def = &d;
    if (!def) {
      // Reached only when no listed option has this name. The text returned is not empty, so
      // loadConfig stops as it does for an error, but messages gets the usage alone.
      if (name == "h" || name == "help") {
        messages += usageText(dataDefault, tables);
        return "help requested";
      }
      return fail("unknown option: -" + name);
    }
    if (def->kind == Kind::Boolean) {
      // A switch never takes the next argument as its value: -version false turns version on, and
      // "false" then ends the options. Only the form with an equals sign can turn a switch off.
      bool b = true;
      if (value) {
        auto parsed = parseOptionBool(*value);
        if (!parsed) return fail("invalid value \"" + *value + "\" for option -" + name + ": not true or false");
        b = *parsed;
      }
      if (def->name == "version") opts.version = b;
      else if (def->name == "healthcheck") opts.healthcheck = b;
      else opts.values[def->name] = b;
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail("option needs a value: -" + name);
      // The next argument is taken even if it starts with a dash, which is what lets a negative
      // number be passed. When an option is repeated, the last one wins.
      value = args[i++];
    }
    if (def->kind == Kind::Text) {
      if (def->name == "data") opts.data = *value;
      else opts.values[def->name] = *value;
    } else if (auto n = parseDecimal(*value)) {
      opts.values[def->name] = *n;
    } else {
      return fail("invalid value \"" + *value + "\" for option -" + name + ": not a whole number");
    }
  }
  return {};
}

// Lays the file's members over what cfg already holds; a member that is absent or null keeps its
// value. After a type error the other members have still been applied, so cfg is then a partly
// updated record.
std::string decodeConfig(std::string_view raw, Config& cfg) {
  const std::string text = replaceInvalidUTF8(raw);
  OrderedJSON doc;
  try {
    doc = OrderedJSON::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Must be caught before the general exception below, which is its base class. An empty file
    // also ends here, as an unexpected end of input.
    return syntaxError(text, e.byte);
  } catch (const nlohmann::json::exception&) {
    // A number too large for a double (1e400) is refused with its digits in
    // the message, so the message is not passed on either.
    return "invalid JSON: a number is out of range";
  }
  // A file holding just null changes nothing and is no error.
  if (doc.is_null()) return {};
  Decoder d;
  if (!doc.is_object()) return typeError(doc, "the settings", "an object");
  const SettingTables& tables = *cfg.tables;
  const SettingsTable* own = tables.section("");
  for (const auto& [name, v] : doc.items()) {
    if (equalFoldASCII(name, "config_version")) {
      d.integer(v, "config_version", cfg.ConfigVersion);
      continue;
    }
    // Names at the top level are tried as own settings first, then as sections, in both cases
    // without regard to letter case. An unknown name whose value is not an object is dropped
    // without an error.
    if (const SettingDef* def = own ? memberOf(*own, name) : nullptr) {
      d.setting(v, *def, cfg);
      continue;
    }
    const SettingsTable* section = nullptr;
    for (const SettingsTable* t : tables.tables())
      if (!section && !t->section.empty() && equalFoldASCII(t->section, name)) section = t;
    if (section) {
      d.object(v, section->section, [&](const std::string& m, const OrderedJSON& mv) {
        if (const SettingDef* def = memberOf(*section, m)) d.setting(mv, *def, cfg);
      });
    } else if (v.is_object()) {
      // A source this build does not have: kept for the next rewrite.
      std::erase_if(cfg.otherSections, [&, key = std::string(name)](const auto& kept) { return kept.first == key; });
      cfg.otherSections.emplace_back(name, v.dump());
    }
  }
  return d.error;
}

// Writes every setting of the tables, defaults included, in table order. With hideSecrets a secret
// comes out as an empty text whether or not it is set, so the result does not tell the two apart.
std::string configJSON(const Config& cfg, bool hideSecrets) {
  std::string out;
  out.reserve(512);
  auto member = [&](std::string_view indent, std::string_view key) {
    out.append(indent).append("\"").append(key).append("\": ");
  };
  auto value = [&](const SettingDef& d) {
    if (hideSecrets && d.secret) appendValue(out, std::string());
    else appendValue(out, cfg.value(d.key));
  };
  out.append("{\n");
  member("  ", "config_version");
  out.append("2");
  for (const SettingsTable* t : cfg.tables->tables()) {
    if (t->section.empty()) {
      for (const auto& d : t->settings) {
        out.append(",\n");
        member("  ", d.name());
        value(d);
      }
      continue;
    }
    out.append(",\n");
    member("  ", t->section);
    out.append("{");
    // The separator is written before each member, with no comma ahead of the first. A section
    // without settings closes at once as {}.
    for (size_t i = 0; i < t->settings.size(); ++i) {
      out.append(i ? ",\n" : "\n");
      member("    ", t->settings[i].name());
      value(t->settings[i]);
    }
    out.append(t->settings.empty() ? "}" : "\n  }");
  }
  for (const auto& [name, json] : cfg.otherSections) {
    // Skips a kept section that the record's tables do know, since the loop above has already
    // written it from the settings.
    if (cfg.tables->section(name)) continue;
    out.append(",\n  ");
    appendJSONString(out, name, JsonEscape::file);
    out.append(": ");
    // Depth 1, because the section is a direct member of the outermost object; its own members
    // then line up with those of the known sections.
    appendIndented(out, OrderedJSON::parse(json, nullptr, false), 1);
  }
  out.append("\n}\n");
  return out;
}

std::string saveConfig(const Config& cfg) {
  // The folder has to exist before the file can be written into it. The text includes the secrets
  // in clear, hence a file mode that only the owner can read.
  if (std::string err = makeDirs(cfg.dataDir); !err.empty()) return err;
  return writeFileAtomic(configPath(cfg.dataDir), configJSON(cfg), 0600);
}

LoadResult loadConfig(const std::vector<std::string>& args, std::shared_ptr<const SettingTables> tables) {
  std::string messages;
  // Adds what the other overload leaves to its caller: the process environment as the source of
  // variables, and stderr for messages. These are printed whether or not loading succeeded.
  LoadResult r = loadConfig(args, std::move(tables), processEnv, messages);
  if (!messages.empty()) {
    std::fwrite(messages.data(), 1, messages.size(), stderr);
    std::fflush(stderr);
  }
  return r;
}

LoadResult loadConfig(const std::vector<std::string>& args, std::shared_ptr<const SettingTables> tables,
                      const EnvLookup& env, std::string& messages) {
  LoadResult r;
  if (!tables) tables = ownSettingsOnly();
  Options opts;
  opts.data = defaultDataDir(env);
  if (std::string err = readOptions(args, opts, messages, *tables); !err.empty()) {
    r.error = std::move(err);
    return r;
  }
  // Comes before any file access, so asking for the version neither reads nor creates config.json.
  if (opts.version) {
    const std::string line = std::string(kAppName) + " " + std::string(kVersion) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }

  r.healthcheck = opts.healthcheck;
  Config& cfg = r.cfg;
  cfg.tables = tables;
  cfg.dataDir = opts.data;
  std::map<std::string, std::string>& locked = r.lockedBy;

  const std::string path = configPath(cfg.dataDir);
  std::string text;
  int err = 0;
  std::string why;
  if (!readFile(path, text, &err, &why)) {
    // Only a missing file means a first run. Any other failure, such as denied permission, stops
    // the start; going on would put defaults in place of settings that may well exist.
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
    // Cleared before decoding, so that a file without config_version leaves 0 behind instead of
    // the record's initial value.
    cfg.ConfigVersion = 0;
    if (std::string derr = decodeConfig(text, cfg); !derr.empty()) {
      r.error = path + ": " + derr;
      return r;
    }
    r.line = "Settings: " + path;
  }

  // Applied only after a new file has been written. The order of these two calls is what gives
  // options precedence over variables.
  applyEnvironment(cfg, locked, env);
  applyOptions(cfg, locked, opts);

  // Every layer's values are tidied as a settings change tidies them.
  for (const SettingDef* d : tables->all()) {
    if (!d->tidy) continue;
    SettingValue v = cfg.value(d->key);
    d->tidy(v);
    cfg.set(d->key, std::move(v));
  }
  // The hooks get the map of locks as an argument because cfg.locked is filled only at the end;
  // until then cfg.isLocked does not know this run's locks.
  for (const SettingsTable* t : tables->tables())
    if (t->afterLoad) t->afterLoad(cfg, locked);

  // Only rows marked checkedAtStart can stop the start. Bad values in other rows are let through
  // here, and lockedSettingsError looks at the locked ones separately.
  for (const SettingDef* d : tables->all()) {
    if (!d->checkedAtStart || !d->check) continue;
    if (std::string cerr = d->check(cfg.value(d->key), *tables); !cerr.empty()) {
      r.error = std::move(cerr);
      return r;
    }
  }
  std::set<std::string> keys;
  for (const auto& [key, by] : locked) keys.insert(key);
  // The set is complete and constant before it is shared, so copies of the record can point to the
  // same one.
  cfg.locked = std::make_shared<const std::set<std::string>>(std::move(keys));
  return r;
}

std::string lockedSettingsError(const LoadResult& loaded) {
  const SettingTables& tables = *loaded.cfg.tables;
  for (const auto& [key, by] : loaded.lockedBy) {
    const SettingDef* d = tables.find(key);
    if (!d || !d->check) continue;
    // Puts the holder in front of the error, either the variable's name or the option with its
    // dash, so the reader knows where to change a value that the file does not decide. The map is
    // walked in key order and the first failure is returned.
    if (std::string err = d->check(loaded.cfg.value(key), tables); !err.empty()) return by + ": " + err;
  }
  return {};
}

}  // namespace vantro
