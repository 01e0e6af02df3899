#pragma once
// The settings record, its four layers (defaults, config.json, environment,
// options) and the settings file.
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// VANTRO_DATA, else the user's configuration folder joined with "Vantro", else ".".
std::string defaultDataDir();

// data folder joined with "config.json".
std::string configPath(const std::string& dataDir);

struct LoadResult {
  Config cfg;
  std::string line;   // the settings line for the console
  std::string error;  // empty on success
};

// Builds the run's settings from the arguments after the program name.
// "-version" prints the version line and ends the process with status 0.
LoadResult loadConfig(const std::vector<std::string>& args);

// The config.json text for a record: two-space indentation, the file's member
// order, <, > and & escaped, a final line end. config_version is always 2.
std::string configJSON(const Config& cfg, bool hideToken = false);

// Writes config.json into cfg.dataDir (folder created 0755, file 0600, replaced atomically).
// Returns an error text, empty on success.
std::string saveConfig(const Config& cfg);

}  // namespace vantro
