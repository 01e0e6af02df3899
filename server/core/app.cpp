/*
 * Joins the music sources into one feed: update() takes their reports and keeps the latest track
 * per source with its start and pause times, and current() picks the one to show. cfgMu guards the
 * settings, hook and listener, mu the track maps. update() and current() read the settings while
 * holding mu, so mu must not be taken under cfgMu. A coroutine polls the enabled sources, and
 * Apply() swaps the settings, then clears sources that need it.
 */
#include "core/app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.h"

namespace vantro {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Members are initialised in the order the class declares them, so cfg has to stand before hist_,
// which reads cfg.dataDir.
App::App(Config config, Runtime& rt, SourceList sources)
    : rt_(rt),
      sources_(std::move(sources)),
      cfg(std::move(config)),
      art_(std::make_unique<ArtworkStore>(rt.covers, 16, 8s)),
      hist_(std::make_unique<History>(cfg.dataDir)) {
  // A track names its cover in the feed once the picture is stored: the
  // arrival is a change of the feed like any report.
  art_->setStoredListener([this] { feedChanged(); });
}

App::~App() = default;

Config App::conf() const {
  std::shared_lock lock(cfgMu);
  return cfg;
}

std::shared_ptr<Source> App::find(std::string_view id) const {
  for (const auto& s : sources_)
    if (s->id() == id) return s;
  return nullptr;
}

std::vector<std::string> App::sourceIDs() const {
  std::vector<std::string> out;
  for (const auto& s : sources_) out.emplace_back(s->id());
  return out;
}

std::vector<std::string> App::enabledSources() const {
  const Config c = conf();
  std::vector<std::string> out;
  for (const auto& s : sources_)
    if (s->enabled(c)) out.emplace_back(s->id());
  return out;
}

bool App::isEnabled(std::string_view source) const {
  const auto s = find(source);
  return s && s->enabled(conf());
}

std::string App::label(std::string_view source) const {
  if (const auto s = find(source)) return std::string(s->label());
  return std::string(sourceLabel(source));
}

void App::setHook(settingsHook h) {
  std::unique_lock lock(cfgMu);
  hook_ = std::move(h);
}

void App::setFeedListener(std::function<void()> listener) {
  std::unique_lock lock(cfgMu);
  feedListener_ = std::move(listener);
}

void App::Start() {
  const Config c = conf();
  for (const auto& s : sources_) s->start(c, *this);
  startRefreshTimer();
}

void App::Stop() {
  for (const auto& s : sources_) s->stop();
}

// The loop holds a plain this, so the App must stay alive while the io context runs it.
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
  // The handler shares ownership of the timer: a plain local would be destroyed on return, which
  // cancels the wait and so skips the refresh.
  auto timer = std::make_shared<asio::steady_timer>(rt_.io, delay);
  timer->async_wait([this, timer](const boost::system::error_code& ec) {
    if (!ec) refresh();
  });
}

void App::refresh() {
  const Config c = conf();
  for (const auto& s : sources_)
    if (s->enabled(c)) s->refresh(c, *this);
}

void App::observe(const Track& track) { hist_->Observe(track); }

void App::wantCover(const Track& track) {
  if (!track.active() || track.ArtworkKey.empty() || track.ArtworkURL.empty()) return;
  if (auto s = find(track.Source)) art_->Want(track.ArtworkKey, track.ArtworkURL, std::move(s));
}

void App::update(Track track) {
  // A late report from a source that has been turned off is dropped, or it would bring back the
  // track forget() removed.
  if (!isEnabled(track.Source)) return;
  hist_->Observe(track);

  const auto t = now();
  {
    std::lock_guard lock(mu);
    const std::string& src = track.Source;
    if (track.State == "playing") {
      auto stored = tracks.find(src);
      // Only the change into playing sets the time, so current() compares when playback began and
      // not when the last report came. This needs the previous track, hence the insert at the end.
      if (stored == tracks.end() || stored->second.State != "playing") playingSince[src] = t;
    } else {
      playingSince.erase(src);
    }

    if (track.State == "paused") {
      // try_emplace leaves an existing time alone, so the pause counts from its first report. With
      // a limit of 300 seconds, a report after 299 stays paused and one after 301 becomes stopped.
      // The time is kept then, so later paused reports become stopped as well. A limit of zero or
      // less turns this off.
      auto since = pausedSince.try_emplace(src, t).first->second;
      const SteadyClock::duration limit = pausedLimit(conf().PausedTimeout);
      if (limit > SteadyClock::duration::zero() && t - since > limit) {
        Track stopped;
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
  wantCover(track);
  feedChanged();
}

void App::feedChanged() {
  feedGen_.fetch_add(1);
  std::function<void()> listener;
  {
    // The listener is copied out and called without the lock, so it may read the settings or call
    // setFeedListener() itself.
    std::shared_lock lock(cfgMu);
    listener = feedListener_;
  }
  if (listener) listener();
}

Track App::current(std::string_view source) const {
  if (!source.empty()) return sourceTrack(source);

  // mu stays locked to the end because candidates holds pointers into tracks, which update() or
  // forget() could change.
  std::lock_guard lock(mu);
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
    // The latest start wins, and on equal times the earlier candidate stays. With one source
    // playing since 10:00 and another since 10:05, neither preferred, the second is chosen.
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
  // With nothing playing, the preferred source wins if paused, then another paused one, then one
  // in a state other than not_running, then the first candidate.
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

std::string App::status(std::string_view source) const {
  const auto s = find(source);
  if (!s) return {};
  if (!s->enabled(conf())) return "Off";
  return s->status(sourceTrack(source));
}

std::string App::statusLine(std::string_view source) const {
  const auto s = find(source);
  return s ? s->statusLine(sourceTrack(source)) : std::string();
}

std::string App::zoneSource() const {
  for (const auto& s : sources_)
    if (s->hasZones()) return std::string(s->id());
  return {};
}

std::vector<zoneState> App::zones() const {
  const auto s = find(zoneSource());
  if (!s || !s->enabled(conf())) return {};
  return s->zones();
}

Track App::zoneTrack(std::string_view zone) {
  const auto s = find(zoneSource());
  if (!s) return newTrack("none", "No source has zones");
  if (!s->enabled(conf())) return newTrack(std::string(s->id()), std::string(s->label()) + " is turned off in Vantro");
  // The result is not put into tracks here, so asking for a zone leaves the choice in current()
  // alone.
  Track t = s->zoneTrack(std::string(zone));
  wantCover(t);
  return t;
}

std::string App::control(std::string_view source, std::string_view zone, std::string_view action,
                         std::optional<int64_t> value) {
  const auto s = find(source);
  if (!s) return "Nothing to control";
  // A source that cannot be controlled gives its own answer, even when it is turned off.
  if (!s->controllable()) return s->control(std::string(zone), std::string(action), value);
  if (!s->enabled(conf())) return std::string(s->label()) + " is turned off in Vantro";
  return s->control(std::string(zone), std::string(action), value);
}

std::string App::artworkPath(const Track& track) const { return art_->Path(track.ArtworkKey); }

Image App::artworkFor(const Track& track) const { return art_->For(track.ArtworkKey); }

Image App::artworkByID(const std::string& id) const { return art_->ByID(id); }

std::vector<HistoryItem> App::history(int limit, const std::string& source, const std::string& zone) const {
  return hist_->List(limit, source, zone);
}

void App::forget(std::string_view source) {
  {
    std::lock_guard lock(mu);
    // All three entries go together, so a source that returns starts with fresh times.
    if (auto it = tracks.find(source); it != tracks.end()) tracks.erase(it);
    if (auto it = playingSince.find(source); it != playingSince.end()) playingSince.erase(it);
    if (auto it = pausedSince.find(source); it != pausedSince.end()) pausedSince.erase(it);
  }
  feedChanged();
}

std::string App::Apply(Config next) {
  Config old;
  settingsHook hook;
  {
    std::shared_lock lock(cfgMu);
    old = cfg;
    hook = hook_;
  }
  next.dataDir = old.dataDir;
  next.locked = old.locked;
  next.created = false;
  // The hook runs before anything is stored and without cfgMu held; an error text from it leaves
  // the old settings in force.
  if (hook) {
    if (std::string err = hook(old, next); !err.empty()) return err;
  }
  {
    std::unique_lock lock(cfgMu);
    cfg = next;
  }
  for (const auto& s : sources_) {
    const bool off = s->enabled(old) && !s->enabled(next);
    // apply() has to be the left operand: with off first, the short circuit would skip it for a
    // source being turned off.
    if (s->apply(old, next) || off) forget(s->id());
  }
  // The preferred source and the sources on decide the feed too.
  feedChanged();

  // Posted so that the poll runs on the io context and not inside the caller's Apply().
  asio::post(rt_.io, [this] { refresh(); });
  return {};
}

}  // namespace vantro
