// Start-up, logging and shutdown.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/config.h"
#include "core/runtime.h"
#include "core/version.h"
#include "desktop/tray.h"
#include "platform/host.h"
#ifndef _WIN32
#include "platform/host_linux.h"
#endif
#include "platform/http_client.h"
#include "platform/log.h"
#include "sources/roon/roon_settings.h"
#include "sources/source_list.h"
#include "util/text.h"
#include "web/events.h"
#include "web/listener.h"
#include "web/routes.h"
#include "web/settings_api.h"

namespace vantro {

// Whether an instance of this program answers on port of this machine.
bool otherInstance(int64_t port) {
  auto res = httpGet("http://127.0.0.1:" + std::to_string(port) + "/health", {}, std::chrono::milliseconds(1500), 65536);
  if (!res.error.empty()) return false;
  // Only the first JSON value counts (the stream reader stops after it); what
  // follows it is not looked at. Member names are matched ignoring case.
  nlohmann::json doc;
  std::istringstream in(res.body);
  try {
    in >> doc;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (!doc.is_object()) return false;
  for (const auto& [name, value] : doc.items())
    if (equalFold(name, "app") && value.is_string() && value.get_ref<const std::string&>() == kAppName) return true;
  return false;
}

int run(int argc, char** argv) {
  prepareProcess();

  std::vector<std::string> args(argv + 1, argv + argc);
  LoadResult loaded = loadConfig(args, settingTables());
  if (!loaded.error.empty()) fatal(loaded.error);
  if (std::string err = lockedSettingsError(loaded); !err.empty()) fatal(err);
  const Config& cfg = loaded.cfg;
  // For a container's health check: no shell or HTTP client is needed in the image.
  if (loaded.healthcheck) std::_Exit(otherInstance(cfg.Port) ? 0 : 1);
#ifndef _WIN32
  // As a container's own program (PID 1), the data folder is the volume that
  // outlives the container: running on without it would lose the settings
  // and history at the next recreate. Elsewhere the run goes on with defaults.
  if (std::string refused = containerDataRefusal(cfg.dataDir); !refused.empty()) fatal(refused);
#endif

  const std::string logError = setupLog(cfg.dataDir);
#ifdef _WIN32
  // A program in the notification area has no console to say this on, and
  // running on would silently keep neither the settings nor the log.
  if (const std::string& why = loaded.saveError.empty() ? logError : loaded.saveError; !why.empty()) {
    fatal("Vantro Server cannot write to its data folder " + cfg.dataDir + " (" + why +
          "), so it could keep neither its settings nor its log. Make the folder writable, or choose another "
          "with -data.");
  }
#else
  (void)logError;  // the console shows the settings line, and the log goes there
#endif
  consoleWrite(std::string(kAppName) + " " + std::string(kVersion) + " \u00b7 " + std::string(kWebAddress) + "\n\n");
  consoleWrite(loaded.line + "\n");

  Runtime rt;
  App app(cfg, rt, makeSources(cfg, rt));
  Routes routes(app, rt.io);
  app.setFeedListener([&routes] { routes.events().poke(); });
  Runner runner(routes, rt);
  rt.start();

  if (std::string err = runner.Listen(cfg.Port); !err.empty()) {
    if (otherInstance(cfg.Port)) {
      alreadyRunning(cfg.Port);
      rt.stop();
      return 0;
    }
    fatal("Port " + std::to_string(cfg.Port) + " could not be opened (" + err + "). Is Vantro already running?");
  }
  app.setHook([&runner](const Config& before, const Config& after) { return runner.change(before, after); });

  std::string summary;
  auto sources = app.enabledSources();
  if (!sources.empty()) {
    summary += "Sources:";
    for (size_t i = 0; i < sources.size(); ++i) summary += (i ? ", " : " ") + sources[i];
    summary += "\n";
  } else {
    const auto ids = app.sourceIDs();
    std::string names;
    for (size_t i = 0; i < ids.size(); ++i)
      names += (i == 0 ? "" : i + 1 == ids.size() ? " or " : ", ") + app.label(ids[i]);
    summary += "No sources are on. Turn on " + names + " in the settings.\n";
  }
  const std::string base = baseURL(cfg.Port);
  summary += "Feed URL: " + base + "/now\n";
  summary += "Display:  " + base + "/display\n";
  summary += "Settings: " + base + "/settings\n";
  if (roonSettings(cfg).Enabled) {
    summary += "Roon: the first time, enable \"Vantro (" + platformName() + ")\" in Roon > Settings > Extensions.\n";
  }
  summary += "\n";
  consoleWrite(summary);

  app.Start();
  // The system's DNS-SD service may take seconds to confirm the
  // registration; the icon and the menu do not wait for it.
  std::thread announcer([&runner, &cfg] { runner.SetBonjour(cfg.Bonjour, cfg.Port); });

  runUI(app, cfg.created);

  logLine("Stopping");
  announcer.join();
  app.Stop();
  runner.Stop();
  logLine("Stopped");
  std::fflush(nullptr);
  processStopped();
  // Background work (refresh, polls, downloads, connections) ends with the process.
  std::_Exit(0);
}

}  // namespace vantro

int main(int argc, char** argv) { return vantro::run(argc, argv); }
