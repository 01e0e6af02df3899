#pragma once
// The App: the current settings, the sources and stores it owns, and the
// arbitration that decides which track is now playing.
//
// Locks: `mu` guards the three track dictionaries, `cfgMu` the settings, the
// settings hook and the feed listener. The only nesting is mu before cfgMu;
// no other object's lock is taken while mu is held, and no callback runs
// under either.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artwork/artwork_store.h"
#include "core/config.h"
#include "core/history.h"
#include "core/source.h"
#include "core/track.h"

namespace vantro {

class Runtime;

// Run by Apply with the settings before and after a change, before they are
// applied (the listener follows the port and the announcement here). A
// non-empty error text stops the change.
using settingsHook = std::function<std::string(const Config& before, const Config& after)>;

// What the routes, the settings API and the tray read and ask of the App.
// Narrow on purpose: a route test implements it without sources, runtime or
// data folder.
class NowPlaying {
 public:
  virtual ~NowPlaying() = default;

  virtual Config conf() const = 0;
  // Makes new settings current (see App::Apply). Returns the error text that
  // stopped the change, empty when it was applied.
  virtual std::string Apply(Config next) = 0;

  // The identifiers of every source, and of those that are on, in the list's order.
  virtual std::vector<std::string> sourceIDs() const = 0;
  virtual std::vector<std::string> enabledSources() const = 0;
  // The label of a source identifier ("roon" -> "Roon"), also of the sources
  // only other editions have; empty for an unknown one.
  virtual std::string label(std::string_view source) const = 0;
  // The arbitrated track for "", else the stored track of that source.
  virtual Track current(std::string_view source) const = 0;
  virtual Track sourceTrack(std::string_view source) const = 0;
  // The one-line status of a source ("Off" while it is off).
  virtual std::string status(std::string_view source) const = 0;
  // The status of a source that is on, as the tray shows it after its name.
  virtual std::string statusLine(std::string_view source) const { return status(source); }

  // The source with zones, when one is on the list, and its zones when it is on.
  virtual std::string zoneSource() const = 0;
  virtual std::vector<zoneState> zones() const = 0;
  // The track of a zone of the zone source (its cover is wanted), or a
  // track that says the source is off.
  virtual Track zoneTrack(std::string_view zone) = 0;

  // Sends a transport command to a source (zone "" for its followed one).
  // Empty text on success, else what went wrong.
  virtual std::string control(std::string_view source, std::string_view zone, std::string_view action,
                              std::optional<int64_t> value) = 0;
  // Runs a refresh once after delay.
  virtual void refreshLater(std::chrono::milliseconds delay) = 0;

  // The cover path for the feed, and the stored covers.
  virtual std::string artworkPath(const Track& track) const = 0;
  virtual Image artworkFor(const Track& track) const = 0;
  virtual Image artworkByID(const std::string& id) const = 0;

  virtual std::vector<HistoryItem> history(int limit, const std::string& source, const std::string& zone) const = 0;

  // Counts the reports and changes of settings that may have changed what
  // the feed shows. Raised after the change is stored, outside every lock.
  virtual uint64_t feedGeneration() const noexcept = 0;
};

// The sources of a program, in the order of the feed's arbitration ties.
using SourceList = std::vector<std::shared_ptr<Source>>;

class App final : public NowPlaying, private SourceSink {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // Takes the sources and builds the stores; starts nothing.
  App(Config cfg, Runtime& rt, SourceList sources);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Binds every source and starts those that are on, and the 1.5 s refresh
  // timer; returns at once.
  void Start();
  // Stops every source.
  void Stop();
  // Pulls every enabled source once.
  void refresh();
  // Takes a source's report.
  void update(Track track);
  void forget(std::string_view source);
  bool isEnabled(std::string_view source) const;

  // The settings hook; the listener sets it before the program starts.
  void setHook(settingsHook h);
  // Called after each change the feed may show (the event hub's poke). Set
  // before Start.
  void setFeedListener(std::function<void()> listener);

  ArtworkStore& art() const { return *art_; }

  // NowPlaying
  Config conf() const override;
  // Runs the settings hook, then makes next current and tells every source.
  std::string Apply(Config next) override;
  std::vector<std::string> sourceIDs() const override;
  std::vector<std::string> enabledSources() const override;
  std::string label(std::string_view source) const override;
  Track current(std::string_view source) const override;
  Track sourceTrack(std::string_view source) const override;
  std::string status(std::string_view source) const override;
  std::string statusLine(std::string_view source) const override;
  std::string zoneSource() const override;
  std::vector<zoneState> zones() const override;
  Track zoneTrack(std::string_view zone) override;
  std::string control(std::string_view source, std::string_view zone, std::string_view action,
                      std::optional<int64_t> value) override;
  void refreshLater(std::chrono::milliseconds delay) override;
  std::string artworkPath(const Track& track) const override;
  Image artworkFor(const Track& track) const override;
  Image artworkByID(const std::string& id) const override;
  std::vector<HistoryItem> history(int limit, const std::string& source, const std::string& zone) const override;
  uint64_t feedGeneration() const noexcept override { return feedGen_.load(); }

  // The monotonic clock of the arbitration; tests replace it.
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };

 private:
  // SourceSink
  void report(Track track) override { update(std::move(track)); }
  void observe(const Track& track) override;
  void prefetch(const Track& track) override { wantCover(track); }

  void startRefreshTimer();
  // Raises the feed generation and tells the listener.
  void feedChanged();
  void wantCover(const Track& track);
  std::shared_ptr<Source> find(std::string_view id) const;

  Runtime& rt_;
  const SourceList sources_;
  mutable std::shared_mutex cfgMu;
  Config cfg;
  settingsHook hook_;
  std::function<void()> feedListener_;

  std::unique_ptr<ArtworkStore> art_;
  std::unique_ptr<History> hist_;
  std::atomic<uint64_t> feedGen_{0};

  mutable std::mutex mu;
  std::map<std::string, Track, std::less<>> tracks;
  std::map<std::string, SteadyClock::time_point, std::less<>> playingSince;
  std::map<std::string, SteadyClock::time_point, std::less<>> pausedSince;

  friend class AppTestPeer;
};

}  // namespace vantro
