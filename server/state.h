#pragma once
// The App: the current settings, the sources and stores it owns, and the
// arbitration that decides which track is now playing.
//
// Locks: `mu` guards the three track dictionaries, `cfgMu` the settings.
// The only nesting is mu before cfgMu; no other object's lock is taken while
// mu is held, and no callback runs under either.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "http.h"
#include "track.h"

namespace vantro {

class Runtime;
class RoonClient;
class PlexSource;
class ArtworkStore;
class History;
class EventHub;

// Run by the settings API with the settings before and after a change,
// before they are applied. A non-empty error text stops the change.
using settingsHook = std::function<std::string(const Config& before, const Config& after)>;

// Query values of a request: keys lower-cased, the last value of a key kept.
using Query = std::map<std::string, std::string>;

class App {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // NewApp: builds the sources and stores; starts nothing.
  App(Config cfg, Runtime& rt);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Config conf() const;
  // "roon" if on, then "plex" if on.
  std::vector<std::string> enabledSources() const;
  bool isEnabled(std::string_view source) const;

  // Starts the Roon client (when on) and the 1.5 s refresh timer; returns at once.
  void Start();
  // Pulls every enabled source once.
  void refresh();
  // Takes a source's report.
  void update(Track track);
  // The arbitrated track for "", else the stored track of that source.
  Track current(std::string_view source) const;
  Track sourceTrack(std::string_view source) const;
  // Makes new settings current and adjusts the sources.
  void Apply(Config next);
  void forget(std::string_view source);
  // Runs refresh once after delay, on a background timer.
  void refreshLater(std::chrono::milliseconds delay);

  void setHook(settingsHook h);
  settingsHook hook() const;

  // Request handling (http.cpp).
  HttpAnswer ServeHTTP(const HttpRequest& req);
  HttpAnswer handle(std::string_view path, const Query& query, std::string_view host);

  // Settings API (settings.cpp).
  std::string settingsJSON() const;
  std::pair<int, std::string> postSettings(const HttpRequest& req);

  RoonClient& roon() { return *roon_; }
  PlexSource& plex() { return *plex_; }
  ArtworkStore& art() const { return *art_; }
  DisplayList& displays() { return *disp_; }
  History& history() { return *hist_; }
  Runtime& runtime() { return rt_; }
  EventHub& events() { return *events_; }

  // Counts the reports and changes of settings that may have changed what
  // the feed shows. Raised after the change is stored, outside every lock.
  uint64_t feedGeneration() const noexcept { return feedGen_.load(); }

  // The monotonic clock of the arbitration; tests replace it.
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };

 private:
  void startRefreshTimer();
  // Raises the feed generation and tells the event hub.
  void feedChanged();

  Runtime& rt_;
  mutable std::shared_mutex cfgMu;
  Config cfg;
  settingsHook hook_;

  std::unique_ptr<PlexSource> plex_;
  std::unique_ptr<ArtworkStore> art_;
  std::unique_ptr<DisplayList> disp_;
  std::unique_ptr<History> hist_;
  std::unique_ptr<RoonClient> roon_;
  std::shared_ptr<EventHub> events_;
  std::atomic<uint64_t> feedGen_{0};

  mutable std::mutex mu;
  std::map<std::string, Track, std::less<>> tracks;
  std::map<std::string, SteadyClock::time_point, std::less<>> playingSince;
  std::map<std::string, SteadyClock::time_point, std::less<>> pausedSince;

  friend class AppTestPeer;
};

}  // namespace vantro
