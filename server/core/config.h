#pragma once
// The settings record, its four layers (defaults, config.json, environment,
// options) and the settings file.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace vantro {

struct RoonSettings {
  bool Enabled = true;
  std::string Core;
  std::string Zone;
  bool operator==(const RoonSettings&) const = default;
};

struct PlexSettings {
  bool Enabled = false;
  std::string Server;
  std::string Token;
  std::string Player;
  bool operator==(const PlexSettings&) const = default;
};

struct Config {
  int64_t ConfigVersion = 2;
  int64_t Port = 8765;
  int64_t PausedTimeout = 300;
  std::string PreferredSource = "recent";
  bool Bonjour = true;
  RoonSettings Roon;
  PlexSettings Plex;

  std::string dataDir;
  // Keys fixed by the environment or an option; made once at start, shared by every copy.
  std::shared_ptr<const std::set<std::string>> locked = std::make_shared<const std::set<std::string>>();
  bool created = false;

  bool isLocked(std::string_view key) const { return locked && locked->count(std::string(key)) > 0; }
};

// The eleven setting keys, in the order in which they are always walked.
inline constexpr std::array<std::string_view, 11> kSettingKeys = {
    "port",       "paused_timeout", "preferred_source", "bonjour",     "roon.enabled", "roon.core",
    "roon.zone",  "plex.enabled",   "plex.server",      "plex.token",  "plex.player"};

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
LoadResult loadConfig(const std::vector<std::string>& args);

// The same with the environment given by env, and the option reader's
// messages and usage text appended to messages instead of standard error.
LoadResult loadConfig(const std::vector<std::string>& args, const EnvLookup& env, std::string& messages);

// The command-line options as read, before they are applied to a Config.
// Each field holds the option's value when not given until the option is read.
struct Options {
  std::string data;
  int64_t port = 0;
  int64_t pausedTimeout = -1;
  std::string prefer;
  bool noBonjour = false;
  bool noRoon = false;
  std::string roonCore;
  std::string roonZone;
  std::string plexServer;
  std::string plexToken;
  std::string plexPlayer;
  bool version = false;
  bool healthcheck = false;
};

// Reads options from args until the first argument that is not an option
// ("--" alone ends them and is consumed). opts.data must hold the default of
// -data beforehand; it is shown in the usage text. On an error, and for -h or
// -help, appends the message and the usage text to messages and returns an
// error text; returns "" on success.
std::string readOptions(const std::vector<std::string>& args, Options& opts, std::string& messages);

// The usage text: every option with its type, help text and default.
std::string usageText(const std::string& dataDefault);

// Decodes a config.json document over cfg: member names matched without
// regard to letter case, unknown members ignored, absent or null members
// leave the value. Returns the decoder's message, "" on success; the message
// never quotes the document's values.
std::string decodeConfig(std::string_view text, Config& cfg);

// The config.json text for a record: two-space indentation, the file's member
// order, <, > and & escaped, a final line end. config_version is always 2.
std::string configJSON(const Config& cfg, bool hideToken = false);

// Writes config.json into cfg.dataDir (folder created 0755, file 0600, replaced atomically).
// Returns an error text, empty on success.
std::string saveConfig(const Config& cfg);

// The sessions address for a configured server text, or an error text.
struct PlexAddress {
  std::string url;    // e.g. "http://192.168.1.20:32400/status/sessions"
  std::string error;  // "invalid Plex server address", or empty
};
PlexAddress plexSessionsURL(std::string_view server);

// Whether two configured server texts name the same server: the same host
// (letter case aside) and the same port, a missing one counting as its
// default (32400 for http, 443 for https). Texts that form no address are
// the same only when equal but for surrounding blanks. The stored token is
// bound to its server by this.
bool samePlexServer(std::string_view a, std::string_view b);

}  // namespace vantro
