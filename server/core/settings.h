#pragma once
// Settings declared once.
//
// Each setting is one row (SettingDef) of its owner's table (SettingsTable):
// its key, kind and default, its command-line option and environment
// variable, how a value is tidied and checked, whether it is a secret, and
// what the settings page shows for it. The server's own settings are
// ownSettings() below. A source declares its table in its own folder
// (sources/roon/roon_settings.h) and is one line in the source list
// (sources/source_list.cpp), which puts the tables together into the
// catalogue (SettingTables). The option reader, the environment, config.json,
// the settings API and its checks, the settings page and the tray walk the
// catalogue; none of them names a setting again, and nothing here names a source.
//
// A source's table, in short (sources/my/my_settings.cpp):
//
//   const SettingsTable& mySettingsTable() {
//     static const SettingsTable table = [] {
//       SettingsTable t;
//       t.section = "my";             // the source's id() and its object in config.json
//       t.label = "My source";        // its name on the page and in the tray
//       t.enabledKey = "my.enabled";  // the switch that turns it on
//       t.settings = {
//           SettingDef::flag("my.enabled", false).fromEnv("VANTRO_MY")
//               .as(SettingControl::Switch).shows("My source"),
//           SettingDef::text("my.host", "").fromOption("my-host", "address of my server")
//               .fromEnv("VANTRO_MY_HOST").tidiedBy(tidyText).checks(myHostCheck)
//               .shows("Server", "`host` or `host:port`", "192.168.1.20"),
//       };
//       return t;
//     }();
//     return table;
//   }
//
// and its line in sources/source_list.cpp, beside its Source:
//
//   {mySettingsTable, [](const Config& cfg, Runtime& rt) { return std::make_shared<MySource>(...); }},
//
// The source reads its values with cfg.flag("my.enabled") / cfg.text("my.host"),
// or through a small view of its own (RoonSettings roonSettings(cfg)) built on
// settingIn. Nothing else changes: -my-host and VANTRO_MY_HOST are read, the
// "my" object is read from and written to config.json, the settings API
// takes and checks "my", the page shows a section "My source", the tray a
// line "My source: …", and -prefer accepts "my".
//
// Keys are the section, a dot and the member ("my.host"); a table's rows are
// in the order config.json writes them. Checks see a value already tidied.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantro {

struct Config;
class SettingTables;

enum class SettingKind { Boolean, Integer, Text };
using SettingValue = std::variant<bool, int64_t, std::string>;

// How the settings page shows a setting.
enum class SettingControl {
  Switch,    // the on/off switch in a source section's heading
  Check,     // a check box with its label beside it
  Text,      // a one-line text field
  Secret,    // a password field; the value never comes back
  Number,    // a whole number field
  Choice,    // a list of choices
};

struct SettingChoice {
  std::string value;  // the value as config.json holds it
  std::string text;   // what the page shows
};

// One setting.
struct SettingDef {
  std::string key;  // "port", "roon.core"
  SettingKind kind = SettingKind::Text;
  SettingValue def;  // the default

  // The command-line option without its dash ("roon-core"), empty when none,
  // and its help text. A text option sets the setting when not empty; an
  // integer option when above optionUnset (its value when not given); a
  // boolean option is a switch that sets the setting to switchValue when given true.
  std::string option;
  std::string optionHelp;
  int64_t optionUnset = 0;
  bool switchValue = false;

  // The environment variable ("VANTRO_ROON_CORE"), empty when none.
  std::string env;

  // Never sent back by the settings API (the document shows "" and a
  // "<key>_set" flag; a post clears it only with "<key>_clear" true).
  bool secret = false;
  // Checked before the other settings: a post that names a source this
  // server does not have is told that before anything else.
  bool checkedFirst = false;
  // A value that fails the check stops the start whichever layer gave it
  // (the port, without which nothing is served). Others are checked at the
  // start only when an option or variable fixed them.
  bool checkedAtStart = false;

  // Tidies a value in place (never fails): every layer's value passes here.
  std::function<void(SettingValue&)> tidy;
  // The message for a value that is not allowed, empty when allowed.
  std::function<std::string(const SettingValue&, const SettingTables&)> check;

  // The settings page: label, hint, placeholder, control, and the choices of
  // a Choice (the source names are added to a choice of sources by the page).
  std::string label;
  std::string hint;
  std::string placeholder;
  SettingControl control = SettingControl::Text;
  std::vector<SettingChoice> choices;
  // The range a Number field offers, when min < max.
  int64_t min = 0, max = 0;
  // A setting whose choices are "recent" and the registered sources.
  bool sourceChoice = false;
  // A text field that suggests the names of the source's zones.
  bool suggestsZones = false;
  // A secret that belongs to the value of another setting of its section
  // (a token to its server). Kept across a move to another place, it would
  // be sent to whatever address any client on the network posts: so a post
  // that moves that value (sameBoundPlace tells) drops the secret unless it
  // gives it again, and a secret an option or variable fixed cannot follow
  // such a post (refused with boundFixedError). The page shows it as kept
  // only while that value stays as it was.
  std::string boundTo;
  std::function<bool(std::string_view, std::string_view)> sameBoundPlace;
  std::string boundFixedError;

  // The Config member of one of the server's own settings; a source's
  // setting has none and is kept by its key (Config::values).
  SettingValue (*get)(const Config&) = nullptr;
  void (*set)(Config&, const SettingValue&) = nullptr;

  // Builders, so that a table reads as a list of rows.
  static SettingDef flag(std::string key, bool def);
  static SettingDef integer(std::string key, int64_t def);
  static SettingDef text(std::string key, std::string def);
  SettingDef&& fromOption(std::string name, std::string help, int64_t unset = 0) &&;
  SettingDef&& asSwitch(std::string name, std::string help, bool value) &&;
  SettingDef&& fromEnv(std::string name) &&;
  SettingDef&& tidiedBy(std::function<void(SettingValue&)> f) &&;
  SettingDef&& checks(std::function<std::string(const SettingValue&, const SettingTables&)> f) &&;
  SettingDef&& shows(std::string label, std::string hint = {}, std::string placeholder = {}) &&;
  SettingDef&& as(SettingControl c) &&;
  SettingDef&& member(SettingValue (*g)(const Config&), void (*s)(Config&, const SettingValue&)) &&;
  SettingDef&& belongsTo(std::string key, std::function<bool(std::string_view, std::string_view)> samePlace,
                         std::string fixedError) &&;

  // The name inside its section ("core" of "roon.core"; "port" of "port").
  std::string_view name() const noexcept;
};

// The settings of one owner: the server itself (section "") or one source.
struct SettingsTable {
  std::string section;  // the source's id and its object in config.json; "" for the server's own
  std::string label;    // "Roon"; the page's section heading
  std::vector<SettingDef> settings;
  // The boolean setting that turns the source on, empty when there is none.
  std::string enabledKey;
  // How the settings page colours the source's status: a status that is no
  // track state and not "Connected…" is an error (red) rather than a step
  // on the way (neutral).
  bool statusErrors = false;

  // Checks across the section's settings, after each value passed its own
  // check. before is the running settings on a change, null at the start.
  std::function<std::string(const Config& next, const Config* before)> check;
  // Runs once at the start after the four layers, with the keys that an
  // option or variable fixed: may change values of this run in memory.
  std::function<void(Config&, const std::map<std::string, std::string>& lockedBy)> afterLoad;
};

// The catalogue: the server's own table first, then one per source in the
// order of the source list.
class SettingTables {
 public:
  explicit SettingTables(std::vector<const SettingsTable*> tables);

  const std::vector<const SettingsTable*>& tables() const noexcept { return tables_; }
  // Every setting, table by table, in order.
  const std::vector<const SettingDef*>& all() const noexcept { return all_; }
  const SettingDef* find(std::string_view key) const;
  const SettingsTable* section(std::string_view name) const;
  const SettingsTable* ownerOf(std::string_view key) const;
  // The sections of the sources ("roon", "plex").
  std::vector<std::string> sources() const;
  // "recent, roon or plex": what a preferred source may be.
  std::string sourceChoices() const;

 private:
  std::vector<const SettingsTable*> tables_;
  std::vector<const SettingDef*> all_;
};

// The server's own settings: port, paused_timeout, preferred_source, bonjour.
const SettingsTable& ownSettings();
// A catalogue of the server's own settings alone.
std::shared_ptr<const SettingTables> ownSettingsOnly();

// Tidying shared by tables: surrounding blanks (pasted ones too) removed;
// the same and lower-cased.
void tidyText(SettingValue& v);
void tidyLowerText(SettingValue& v);

std::string settingText(const SettingValue& v);  // "" unless a text
int64_t settingInteger(const SettingValue& v);   // 0 unless an integer
bool settingFlag(const SettingValue& v);         // false unless a boolean

}  // namespace vantro
