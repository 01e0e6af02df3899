/*
 * Hands out the record's built-in default settings with the current folder as data folder, and
 * joins the settings file's path onto a given folder.
 */
#include "config.h"

#include "platform/files.h"

namespace vantro {

std::string defaultDataDir() { return "."; }
std::string configPath(const std::string& dataDir) { return joinPath(dataDir, "config.json"); }
LoadResult loadConfig(const std::vector<std::string>&) {
  LoadResult r;
  r.cfg.dataDir = defaultDataDir();
  r.line = "Settings: defaults";
  return r;
}
std::string configJSON(const Config&, bool) { return "{}\n"; }
std::string saveConfig(const Config&) { return "not written yet"; }

}  // namespace vantro
