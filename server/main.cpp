// Start-up, logging and shutdown.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "log.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "roon.h"
#include "runner.h"
#include "runtime.h"
#include "settings.h"
#include "state.h"
#include "track.h"
#include "tray.h"
#include "version.h"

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
  // Before any file is opened: started with standard output or error closed,
  // the log file would otherwise take that number and receive every console
  // line a second time, or the event loop's descriptors would take console text.
  holdStandardDescriptors();
#ifdef M_MMAP_THRESHOLD
  // Decoding a cover takes buffers of several MB on the work threads. glibc
  // raises its mmap threshold after the first such buffer is freed, and from
  // then on keeps the pages of every later one: the process would grow by a
  // few MB per cover for good. A fixed threshold gives them back.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  // The signal task (runUI) waits for these; every thread started later inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  LoadResult loaded = loadConfig(args);
  if (!loaded.error.empty()) fatal(loaded.error);
  const Config& cfg = loaded.cfg;

  setupLog(cfg.dataDir);
  consoleWrite(std::string(kAppName) + " " + std::string(kVersion) + " \u00b7 " + std::string(kWebAddress) + "\n\n");
  consoleWrite(loaded.line + "\n");

  Runtime rt;
  App app(cfg, rt);
  Runner runner(app, rt);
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
    summary += "No sources are on. Turn on Roon or Plex in the settings.\n";
  }
  const std::string base = baseURL(cfg.Port);
  summary += "Feed URL: " + base + "/now\n";
  summary += "Display:  " + base + "/display\n";
  summary += "Settings: " + base + "/settings\n";
  if (cfg.Roon.Enabled) {
    summary += "Roon: the first time, enable \"Vantro (" + platformName() + ")\" in Roon > Settings > Extensions.\n";
  }
  summary += "\n";
  consoleWrite(summary);

  app.roon().SetFeedURL(base + "/now");
  app.Start();
  runner.SetBonjour(cfg.Bonjour, cfg.Port);

  runUI(app, runner, cfg.created);

  logLine("Stopping");
  app.roon().Stop();
  runner.Stop();
  std::fflush(nullptr);
  // Background work (refresh, polls, downloads, connections) ends with the process.
  std::_Exit(0);
}

}  // namespace vantro

int main(int argc, char** argv) { return vantro::run(argc, argv); }
