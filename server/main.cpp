// Start-up, logging and shutdown.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "log.h"
#include "platform/http_client.h"
#include "roon.h"
#include "runner.h"
#include "runtime.h"
#include "settings.h"
#include "state.h"
#include "tray.h"
#include "version.h"

namespace vantro {

// Whether an instance of this program answers on port of this machine.
bool otherInstance(int64_t port) {
  auto res = httpGet("http://127.0.0.1:" + std::to_string(port) + "/health", {}, std::chrono::milliseconds(1500), 65536);
  if (!res.error.empty()) return false;
  auto doc = nlohmann::json::parse(res.body, nullptr, false);
  if (!doc.is_object()) return false;
  auto app = doc.find("app");
  return app != doc.end() && app->is_string() && app->get<std::string>() == kAppName;
}

int run(int argc, char** argv) {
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
