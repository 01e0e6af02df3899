// Arbitration: which source's track is "now playing", with an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "artwork/artwork_store.h"
#include "support/http_fixture.h"
#include "support/settings.h"
#include "support/pictures.h"
#include "core/runtime.h"
#include "core/app.h"
#include "sources/source_list.h"
#include "support/tempdir.h"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using Clock = App::SteadyClock;

class AppTest : public ::testing::Test {
 protected:
  // An App with both sources on unless the test says otherwise.
  std::unique_ptr<App> make(std::string prefer = "recent", int64_t pausedTimeout = 300, bool roon = true,
                            bool plex = true) {
    Config c = defaultConfig();
    c.dataDir = dir.string();
    c.PreferredSource = std::move(prefer);
    c.PausedTimeout = pausedTimeout;
    c.set("roon.enabled", roon);
    c.set("plex.enabled", plex);
    auto app = std::make_unique<App>(c, rt, makeSources(c, rt));
    app->now = [this] { return t; };
    return app;
  }

  static Track track(std::string source, std::string state, std::string title = "T") {
    Track tr;
    tr.Source = std::move(source);
    tr.State = std::move(state);
    tr.Title = std::move(title);
    tr.Zone = "Z";
    return tr;
  }

  Runtime rt{1, 1};
  fixtures::TempDir tmp{"vantro-app-"};
  const std::filesystem::path dir = tmp.path();
  Clock::time_point t = Clock::time_point{} + 1000s;
};

TEST_F(AppTest, RecentPrefersTheSourceThatStartedPlayingLast) {
  auto app = make();
  app->update(track("roon", "playing", "r1"));
  t += 5s;
  app->update(track("plex", "playing", "p1"));
  EXPECT_EQ(app->current("").Source, "plex");

  // A next track keeps the source's start time, so Plex stays chosen.
  t += 5s;
  app->update(track("roon", "playing", "r2"));
  EXPECT_EQ(app->current("").Source, "plex");

  // Pausing and resuming starts Roon's play anew.
  app->update(track("roon", "paused", "r2"));
  t += 1s;
  app->update(track("roon", "playing", "r2"));
  EXPECT_EQ(app->current("").Title, "r2");
}

// Covers from a slow server hold their downloads for the whole 8 s limit;
// meanwhile the Plex poll must go on, so that a track change shows within a
// few refresh periods and not after the covers ahead of it.
TEST_F(AppTest, PlexPollsDoNotWaitBehindSlowCovers) {
  std::mutex m;
  std::string title = "Before";
  testhttp::Server plex{[&](const testhttp::Request& r) {
    testhttp::Response out;
    if (r.target.rfind("/cover/", 0) == 0) {
      out.delay = 9s;  // past the cover limit
      return out;
    }
    std::lock_guard lock(m);
    out.contentType = "application/json";
    out.body = R"({"MediaContainer":{"size":1,"Metadata":[{"type":"track","title":")" + title +
               R"(","ratingKey":"1","duration":215000,"viewOffset":1000,"Player":{"title":"P","state":"playing"}}]}})";
    return out;
  }};
  Runtime pools{1, 4};  // the thread counts of the program
  Config c = defaultConfig();
  c.dataDir = dir.string();
  c.set("plex.enabled", true);
  c.set("plex.server", "127.0.0.1:" + std::to_string(plex.port()));
  c.set("plex.token", "T");
  App app(c, pools, makeSources(c, pools));
  auto shows = [&](const std::string& want) {
    // The refresh beat, run by hand: every 1.5 s for at most five periods.
    for (auto end = std::chrono::steady_clock::now() + 7500ms; std::chrono::steady_clock::now() < end;) {
      app.refresh();
      for (int i = 0; i < 15; ++i) {
        if (app.current("plex").Title == want) return true;
        std::this_thread::sleep_for(100ms);
      }
    }
    return app.current("plex").Title == want;
  };
  ASSERT_TRUE(shows("Before"));

  for (int n = 1; n <= 12; ++n) {
    Track t = track("plex", "playing", "cover " + std::to_string(n));
    t.ArtworkKey = "plex:/cover/" + std::to_string(n);
    t.ArtworkURL = plex.base() + "/cover/" + std::to_string(n);
    app.art().Want(t.ArtworkKey, t.ArtworkURL, std::make_shared<CoverSource>());
  }
  {
    std::lock_guard lock(m);
    title = "After";
  }
  EXPECT_TRUE(shows("After"));
  pools.stop();  // the pools' tasks refer to the App
}

// A track names its cover in the feed once the picture is stored; that
// arrival changes what every display should show, so it must be told like a
// report is, and not wait for the next report to carry it along.
TEST_F(AppTest, ACoverArrivingIsAChangeOfTheFeed) {
  testhttp::Server covers{[](const testhttp::Request&) {
    testhttp::Response out;
    out.contentType = "image/png";
    out.body = pictures::encodePNG(8, 8, std::vector<uint8_t>(8 * 8 * 4, 200));
    return out;
  }};
  auto app = make("recent", 300, false, true);
  std::atomic<int> heard{0};
  app->setFeedListener([&] { ++heard; });

  Track t = track("plex", "playing", "With cover");
  t.ArtworkKey = "plex:/cover/1";
  t.ArtworkURL = covers.base() + "/cover/1";
  app->update(t);
  EXPECT_EQ(heard.load(), 1);
  const uint64_t reported = app->feedGeneration();

  // No further report comes: only the cover's arrival can tell.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (heard.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(heard.load(), 2);
  EXPECT_NE(app->artworkPath(t), "");
  EXPECT_GT(app->feedGeneration(), reported);
}

TEST_F(AppTest, EqualStartTimesKeepTheFirstSource) {
  auto app = make();
  app->update(track("roon", "playing"));
  app->update(track("plex", "playing"));
  EXPECT_EQ(app->current("").Source, "roon");
}

struct Case {
  const char* name;
  const char* prefer;
  const char* roon;  // state, or nullptr for nothing stored
  const char* plex;
  const char* want;  // the chosen source
};

class ChoiceTest : public AppTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ChoiceTest, Chooses) {
  const Case& c = GetParam();
  auto app = make(c.prefer);
  // Plex reported first, so a "recent" tie would never favour it by time.
  if (c.plex) app->update(track("plex", c.plex));
  t += 1s;
  if (c.roon) app->update(track("roon", c.roon));
  EXPECT_EQ(app->current("").Source, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Arbitration, ChoiceTest,
    ::testing::Values(Case{"PlayingBeatsPausedPreferred", "roon", "paused", "playing", "plex"},
                      Case{"BothPausedPreferredWins", "roon", "paused", "paused", "roon"},
                      Case{"BothPlayingPreferredWins", "plex", "playing", "playing", "plex"},
                      Case{"BothPlayingPreferredWinsWhateverTheTime", "roon", "playing", "playing", "roon"},
                      Case{"RecentBothPausedFirstInOrder", "recent", "paused", "paused", "roon"},
                      Case{"StoppedLosesToPaused", "recent", "stopped", "paused", "plex"},
                      Case{"StoppedBeatsNotRunning", "recent", "not_running", "stopped", "plex"},
                      Case{"BothNotRunningFirstCandidate", "recent", "not_running", "not_running", "roon"},
                      Case{"UnknownPreferenceActsLikeRecent", "spotify", "playing", "playing", "roon"},
                      Case{"OnlyPlexStored", "recent", nullptr, "stopped", "plex"},
                      Case{"NothingStored", "recent", nullptr, nullptr, "none"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, NotRunningCandidateKeepsItsError) {
  auto app = make();
  Track r = track("roon", "not_running");
  r.setError("Looking for the Roon Core…");
  app->update(r);
  app->update(track("plex", "not_running"));
  Track got = app->current("");
  EXPECT_EQ(got.Source, "roon");
  EXPECT_EQ(got.Error, "Looking for the Roon Core…");
}

TEST_F(AppTest, NoSourceEnabledGivesThePlaceholder) {
  auto app = make("recent", 300, false, false);
  app->update(track("roon", "playing"));  // dropped: Roon is off
  Track got = app->current("");
  EXPECT_EQ(got.Source, "none");
  EXPECT_EQ(got.State, "not_running");
  EXPECT_EQ(app->current("plex").Source, "plex");
  EXPECT_EQ(app->current("plex").State, "not_running");
}

TEST_F(AppTest, PausedTooLongTurnsIntoStoppedWithTheZoneOnly) {
  auto app = make("recent", 300);
  app->update(track("roon", "paused", "song"));
  t += 300s;
  app->update(track("roon", "paused", "song"));
  EXPECT_EQ(app->current("roon").State, "paused") << "exactly the time-out still counts as paused";

  t += 1ms;
  app->update(track("roon", "paused", "song"));
  Track got = app->current("roon");
  EXPECT_EQ(got.State, "stopped");
  EXPECT_EQ(got.Zone, "Z");
  EXPECT_EQ(got.Title, "");

  // Further paused reports do not restart the time-out.
  t += 10s;
  app->update(track("roon", "paused", "song"));
  EXPECT_EQ(app->current("roon").State, "stopped");

  // Resuming plays again, and counts as a fresh start against Plex.
  app->update(track("plex", "playing"));
  t += 1s;
  app->update(track("roon", "playing", "song"));
  EXPECT_EQ(app->current("").Source, "roon");
}

TEST_F(AppTest, ZeroTimeoutPausesForever) {
  for (int64_t limit : {0, -5}) {
    auto app = make("recent", limit);
    app->update(track("plex", "paused"));
    t += 24h;
    app->update(track("plex", "paused"));
    EXPECT_EQ(app->current("plex").State, "paused") << "limit " << limit;
  }
}

TEST_F(AppTest, ApplyForgetsWhatSwitchedOffOrReaimedSourcesReported) {
  auto app = make();
  app->update(track("roon", "playing"));
  app->update(track("plex", "playing"));

  Config c = app->conf();
  c.set("plex.player", "Kitchen");
  app->Apply(c);
  EXPECT_EQ(app->sourceTrack("plex").State, "not_running") << "a new player filter drops the Plex track";
  EXPECT_EQ(app->sourceTrack("roon").State, "playing") << "Roon is left alone";

  c = app->conf();
  c.set("roon.zone", "Study");
  app->Apply(c);
  EXPECT_EQ(app->sourceTrack("roon").State, "playing") << "a zone change forgets nothing";

  c.set("roon.enabled", false);
  app->Apply(c);
  EXPECT_EQ(app->current("roon").State, "not_running");
  EXPECT_EQ(app->enabledSources(), std::vector<std::string>{"plex"});
}

TEST_F(AppTest, ApplyKeepsDataFolderAndLockedSet) {
  auto app = make();
  Config before = app->conf();
  Config c = before;
  c.dataDir = "/elsewhere";
  c.locked = std::make_shared<const std::set<std::string>>();
  c.created = true;
  c.Port = 9000;
  app->Apply(c);
  Config after = app->conf();
  EXPECT_EQ(after.dataDir, before.dataDir);
  EXPECT_EQ(after.locked, before.locked);
  EXPECT_FALSE(after.created);
  EXPECT_EQ(after.Port, 9000);
}

}  // namespace
}  // namespace vantro
