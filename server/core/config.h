#pragma once
// The settings record, its four layers (defaults, config.json, environment,
// options) and the settings file.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "platform/host.h"

namespace vantro {

struct Config {
  int64_t ConfigVersion = 2;
  // The server's own settings (core/settings.h, ownSettings).
  int64_t Port = 8765;
  int64_t PausedTimeout = 300;
  std::string PreferredSource = "recent";
  bool Bonjour = true;
  // The sources' settings by key ("roon.core"); a key not here has its
  // table's default. Read them through the source's own view (roon_settings.h).
  std::map<std::string, SettingValue, std::less<>> values;
  // The objects of config.json that no table knows (a source this build
  // lacks), as read, so that a rewrite keeps them: name and JSON text.
  std::vector<std::pair<std::string, std::string>> otherSections;

  std::string dataDir;
  // Keys fixed by the environment or an option; made once at start, shared by every copy.
  std::shared_ptr<const std::set<std::string>> locked = std::make_shared<const std::set<std::string>>();
  bool created = false;
  // The catalogue of settings this run knows; shared by every copy.
  std::shared_ptr<const SettingTables> tables = ownSettingsOnly();

  bool isLocked(std::string_view key) const { return locked && locked->count(std::string(key)) > 0; }

  // A setting by key: the server's own from its member, a source's from
  // values, else its default; false for a key the catalogue lacks.
  SettingValue value(std::string_view key) const;
  bool flag(std::string_view key) const { return settingFlag(value(key)); }
  int64_t integer(std::string_view key) const { return settingInteger(value(key)); }
  std::string text(std::string_view key) const { return settingText(value(key)); }
  void set(std::string_view key, SettingValue v);
};

// A setting of table (a source's own) in cfg, with the table's default when
// cfg holds none: a source reads its settings even from a Config made
// without its table.
SettingValue settingIn(const Config& cfg, const SettingsTable& table, std::string_view key);

// The paused_timeout setting (seconds, 0 = forever) as a steady-clock time,
// for every place that times a pause: zero for 0 or less, when a paused
// player counts as playing forever; the clock's largest duration for a count
// of seconds beyond what it can hold (about 292 years), which would wrap when
// multiplied out into ticks and so never runs out either.
std::chrono::steady_clock::duration pausedLimit(int64_t seconds) noexcept;

// data folder joined with "config.json".
std::string configPath(const std::string& dataDir);

struct LoadResult {
  Config cfg;
  std::string line;   // the settings line for the console
  std::string error;  // empty on success
  std::string saveError;  // why a first config.json could not be written (the run goes on with defaults)
  // Each locked key with what locked it: the option ("-prefer") when one was
  // given, else the environment variable ("VANTRO_PREFER").
  std::map<std::string, std::string> lockedBy;
  bool healthcheck = false;  // -healthcheck: ask the running server, start nothing
};

// Builds the run's settings from the arguments after the program name.
// "-version" prints the version line and ends the process with status 0.
// The option reader's messages and usage text go to standard error.
// tables is the catalogue of every setting (the source list's settingTables).
LoadResult loadConfig(const std::vector<std::string>& args, std::shared_ptr<const SettingTables> tables);

// The same with the environment given by env, and the option reader's
// messages and usage text appended to messages instead of standard error.
LoadResult loadConfig(const std::vector<std::string>& args, std::shared_ptr<const SettingTables> tables,
                      const EnvLookup& env, std::string& messages);

// Checks each locked value of a run by its setting's own check, so a value
// that no settings change could ever be saved beside is refused at start
// rather than failing every later change. Returns one line naming the option
// or variable that set it ("-prefer: ..."), empty when all are valid.
std::string lockedSettingsError(const LoadResult& loaded);

// The command-line options as read, before they are applied to a Config:
// -data, -version, -healthcheck, and every setting's option by its name
// ("roon-core"), which holds its value when not given until it is read.
struct Options {
  std::string data;
  bool version = false;
  bool healthcheck = false;
  std::map<std::string, SettingValue, std::less<>> values;

  bool flag(std::string_view name) const;
  int64_t integer(std::string_view name) const;
  std::string text(std::string_view name) const;
};

// Reads options from args until the first argument that is not an option
// ("--" alone ends them and is consumed). opts.data must hold the default of
// -data beforehand; it is shown in the usage text. On an error, and for -h or
// -help, appends the message and the usage text to messages and returns an
// error text; returns "" on success.
std::string readOptions(const std::vector<std::string>& args, Options& opts, std::string& messages,
                        const SettingTables& tables);

// The usage text: every option with its type, help text and default.
std::string usageText(const std::string& dataDefault, const SettingTables& tables);

// Decodes a config.json document over cfg by cfg.tables: member names
// matched without regard to letter case, unknown members ignored (an
// unknown object is kept in otherSections), absent or null members leave the value. Returns the decoder's message, "" on success; the message
// never quotes the document's values.
std::string decodeConfig(std::string_view text, Config& cfg);

// The config.json text for a record: two-space indentation, the tables'
// order (the server's own, then one object per source, then the objects no
// table knows), <, > and & escaped, a final line end. config_version is always 2.
// hideSecrets writes every secret as "".
std::string configJSON(const Config& cfg, bool hideSecrets = false);

// Copies the one setting that key stands for from source to target; an
// unknown key changes nothing.
void copySetting(Config& target, std::string_view key, const Config& source);

// Keeps each secret with the place it belongs to (SettingDef::boundTo) across
// a posted change from cur to next: a secret the post did not give again
// (secretsGiven holds those it gave) is dropped from next when the place
// moved. Returns the refusal when the place of a secret an option or
// variable fixed would move, empty otherwise.
std::string keepSecretsWithTheirPlaces(const Config& cur, Config& next, const std::set<std::string>& secretsGiven);

// Tidies every setting in place and checks them by their tables: the values'
// own checks (checkedFirst ones first), then each table's check across its
// settings. before is the running settings on a change, null otherwise.
// Returns the first message, empty when all are valid.
std::string checkSettings(Config& cfg, const Config* before = nullptr);

// Writes config.json into cfg.dataDir (folder created 0755, file 0600, replaced atomically).
// Returns an error text, empty on success.
std::string saveConfig(const Config& cfg);

}  // namespace vantro
