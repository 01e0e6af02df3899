// Start-up, logging and shutdown.
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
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
#include "tray.h"
#include "version.h"

namespace vantro {

namespace {

// Takes the text member "app" of the first JSON value of a /health answer and
// stops there: whatever follows that value is not looked at. Member names are
// matched without regard to letter case; of several, the last text one counts.
class HealthApp : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string app;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool string(string_t& val) override {
    if (depth_ == 1 && isApp_) app = val;
    return true;
  }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  // Keys at depth 1 exist only when the first value is an object.
  bool key(string_t& name) override {
    if (depth_ == 1) isApp_ = std::ranges::equal(name, std::string_view("app"), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  bool isApp_ = false;  // the member being read is "app" of the outermost object
};

}  // namespace

// Whether an instance of this program answers on port of this machine.
bool otherInstance(int64_t port) {
  auto res = httpGet("http://127.0.0.1:" + std::to_string(port) + "/health", {}, std::chrono::milliseconds(1500), 65536);
  if (!res.error.empty()) return false;
  // Only a first value that is whole counts; data after it does not matter.
  HealthApp health;
  if (!nlohmann::json::sax_parse(res.body, &health, nlohmann::json::input_format_t::json, false)) return false;
  return health.app == kAppName;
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
