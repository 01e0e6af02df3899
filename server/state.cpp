/*
 * Keeps the last report of each source and picks the one to show. Reports reach update() from the
 * Roon change callback, from refresh(), which a timer repeats, and from the Plex fetch; update()
 * stores the track, notes when playing or pausing began and then raises the feed generation.
 * current() arbitrates over those records. Apply() swaps the settings first, then starts, stops or
 * retargets the sources and clears records that no longer hold.
 */
#include "state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "artwork.h"
#include "events.h"
#include "history.h"
#include "plex.h"
#include "roon.h"
#include "runtime.h"

namespace vantro {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The initialisers read the member cfg, not the parameter, which has been moved from by then. This
// works because cfg is declared ahead of the stores.
App::App(Config config, Runtime& rt)
    : rt_(rt),
      cfg(std::move(config)),
      plex_(std::make_unique<PlexSource>(rt.work, 3s)),
      art_(std::make_unique<ArtworkStore>(rt.covers, 16, 8s)),
      disp_(std::make_unique<DisplayList>()),
      hist_(std::make_unique<History>(cfg.dataDir)),
      roon_(std::make_unique<RoonClient>(rt.io, cfg.dataDir, std::chrono::seconds(cfg.PausedTimeout))),
      events_(std::make_shared<EventHub>(*this, rt.io)) {
  roon_->OnChange = [this] {
    if (conf().Roon.Enabled) update(roon_->Track(""));
    // The zones not followed too: a display that names one finds its cover ready.
    if (conf().Roon.Enabled) {
      for (const auto& z : roon_->ZoneStates()) art_->Want(roon_->Track(z.name));
    }
  };
}

// Defined here because the header only forward-declares classes that the unique_ptr members own,
// and deleting them needs the complete types.
App::~App() = default;

// Returns a copy, so a caller works on one consistent set of settings even if Apply() replaces
// them meanwhile.
Config App::conf() const {
  std::shared_lock lock(cfgMu);
  return cfg;
}

std::vector<std::string> App::enabledSources() const {
  Config c = conf();
  std::vector<std::string> out;
  if (c.Roon.Enabled) out.emplace_back("roon");
  if (c.Plex.Enabled) out.emplace_back("plex");
  return out;
}

bool App::isEnabled(std::string_view source) const {
  Config c = conf();
  return (source == "roon" && c.Roon.Enabled) || (source == "plex" && c.Plex.Enabled);
}

void App::setHook(settingsHook h) {
  std::unique_lock lock(cfgMu);
  hook_ = std::move(h);
}

settingsHook App::hook() const {
  std::shared_lock lock(cfgMu);
  return hook_;
}

void App::Start() {
  Config c = conf();
  if (c.Roon.Enabled) roon_->Start(c.Roon.Zone, c.Roon.Core);
  startRefreshTimer();
}

void App::startRefreshTimer() {
  asio::co_spawn(
      rt_.io,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          refresh();
          timer.expires_after(1500ms);  // counted from the end of each run
          co_await timer.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
}

void App::refreshLater(std::chrono::milliseconds delay) {
  auto timer = std::make_shared<asio::steady_timer>(rt_.io, delay);
  // The handler holds the timer's shared_ptr; without it the timer would be destroyed on return
  // and the wait cancelled.
  timer->async_wait([this, timer](const boost::system::error_code& ec) {
    if (!ec) refresh();
  });
}

void App::refresh() {
  Config c = conf();
  if (c.Roon.Enabled) {
    update(roon_->Track(""));
    for (const auto& z : roon_->ZoneStates()) hist_->Observe(roon_->Track(z.name));
  }
  if (c.Plex.Enabled) {
    plex_->Fetch(c.Plex.Server, c.Plex.Token, c.Plex.Player, [this](Track t) { update(std::move(t)); });
  }
}

void App::update(Track track) {
  // A report can arrive after its source was turned off; storing it would put back the entry that
  // forget() removed.
  if (!isEnabled(track.Source)) return;
  // The history gets the report as it came, before a long pause is turned into "stopped" below.
  hist_->Observe(track);

  const auto t = now();
  {
    std::lock_guard lock(mu);
    const std::string& src = track.Source;
    if (track.State == "playing") {
      auto stored = tracks.find(src);
      // Only the change into playing sets the time, so repeated reports of a playing source don't
      // make it look newer to current().
      if (stored == tracks.end() || stored->second.State != "playing") playingSince[src] = t;
    } else {
      playingSince.erase(src);
    }

    if (track.State == "paused") {
      // try_emplace keeps the time of the first paused report. With a limit of 600, a source
      // paused at 0 s and reported again at 601 s is stored as stopped. The entry stays, so
      // further paused reports are stopped too until another state arrives. A limit of 0 turns
      // this off.
      auto since = pausedSince.try_emplace(src, t).first->second;
      const int64_t limit = conf().PausedTimeout;
      // A limit beyond what the clock can count (about 292 years) never runs out.
      constexpr int64_t kMaxLimit = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::duration::max()).count();
      if (limit > 0 && limit < kMaxLimit && t - since > std::chrono::seconds(limit)) {
        Track stopped;
        // src refers to track.Source, so the replacement must carry the same name for the insert
        // below to use the right key.
        stopped.Source = track.Source;
        stopped.State = "stopped";
        stopped.Zone = track.Zone;
        track = std::move(stopped);
      }
    } else {
      pausedSince.erase(src);
    }
    tracks.insert_or_assign(src, track);
  }
  art_->Want(track);
  feedChanged();
}

void App::feedChanged() {
  // Raised before the poke, so that a hub reading the generation in response finds the new value.
  feedGen_.fetch_add(1);
  events_->poke();
}

Track App::current(std::string_view source) const {
  if (!source.empty()) return sourceTrack(source);

  std::lock_guard lock(mu);
  // These point into tracks and hold only while mu is locked, so every return below copies the
  // track out.
  std::vector<const Track*> candidates;
  for (const auto& name : enabledSources()) {
    auto it = tracks.find(name);
    if (it != tracks.end()) candidates.push_back(&it->second);
  }
  const std::string preferred = conf().PreferredSource;

  const Track* chosen = nullptr;
  SteadyClock::time_point chosenSince{};
  for (const Track* c : candidates) {
    if (c->State != "playing") continue;
    if (c->Source == preferred) return *c;
    auto since = playingSince.find(c->Source);
    SteadyClock::time_point t = since != playingSince.end() ? since->second : SteadyClock::time_point{};
    // The source that began playing last wins: one playing since 20 s beats one since 10 s. The
    // strict comparison leaves a tie to the source listed first.
    if (!chosen || t > chosenSince) {
      chosen = c;
      chosenSince = t;
    }
  }
  if (chosen) return *chosen;

  auto first = [&](auto pred) -> const Track* {
    for (const Track* c : candidates)
      if (pred(*c)) return c;
    return nullptr;
  };
  // With nothing playing, the order is the preferred source if paused, another paused one, one
  // that is at least running, then the first with any report.
  if (auto t = first([&](const Track& c) { return c.Source == preferred && c.State == "paused"; })) return *t;
  if (auto t = first([](const Track& c) { return c.State == "paused"; })) return *t;
  if (auto t = first([](const Track& c) { return c.State != "not_running"; })) return *t;
  if (!candidates.empty()) return *candidates.front();
  return newTrack("none");
}

Track App::sourceTrack(std::string_view source) const {
  std::lock_guard lock(mu);
  auto it = tracks.find(source);
  if (it != tracks.end()) return it->second;
  return newTrack(std::string(source));
}

void App::forget(std::string_view source) {
  {
    std::lock_guard lock(mu);
    if (auto it = tracks.find(source); it != tracks.end()) tracks.erase(it);
    if (auto it = playingSince.find(source); it != playingSince.end()) playingSince.erase(it);
    if (auto it = pausedSince.find(source); it != pausedSince.end()) pausedSince.erase(it);
  }
  feedChanged();
}

void App::Apply(Config next) {
  Config old;
  {
    std::unique_lock lock(cfgMu);
    old = cfg;
    // These belong to the running server and carry over, whatever the caller put in next.
    next.dataDir = old.dataDir;
    next.locked = old.locked;
    next.created = false;
    cfg = next;
  }
  roon_->SetPausedTimeout(std::chrono::seconds(next.PausedTimeout));

  if (!next.Roon.Enabled && old.Roon.Enabled) {
    roon_->Stop();
    forget("roon");
  } else if (next.Roon.Enabled && (!old.Roon.Enabled || next.Roon.Core != old.Roon.Core)) {
    // The zone goes along with the new core, so a zone changed at the same time needs no
    // SetZone().
    roon_->Start(next.Roon.Zone, next.Roon.Core);
  } else if (next.Roon.Zone != old.Roon.Zone) {
    roon_->SetZone(next.Roon.Zone);
  }

  const bool plexSame = next.Plex.Enabled && next.Plex.Server == old.Plex.Server &&
                        next.Plex.Token == old.Plex.Token && next.Plex.Player == old.Plex.Player;
  // The stored track came from the earlier server, token or player, or from a source now off; the
  // refresh posted below brings a new one.
  if (!plexSame) forget("plex");
  // The preferred source and the sources on decide the feed too.
  feedChanged();

  asio::post(rt_.io, [this] { refresh(); });
}

}  // namespace vantro
