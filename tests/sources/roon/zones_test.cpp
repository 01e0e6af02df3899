// Zones: the subscription's messages, the zone choice with an injected clock,
// the paused time-out, the track mapping and the zone list.
#include <limits>

#include "sources/roon/fixture.h"

namespace vantro {
namespace {

using namespace vantro::testing;

json zone(const std::string& id, const std::string& name, const std::string& state, json nowPlaying = nullptr) {
  json z = {{"zone_id", id}, {"display_name", name}, {"state", state}};
  if (!nowPlaying.is_null()) z["now_playing"] = std::move(nowPlaying);
  return z;
}

json playing(const std::string& title, const std::string& artists = "Artist", const std::string& album = "Album",
             const std::string& imageKey = "img") {
  return {{"seek_position", 12.5},
          {"length", 215.0},
          {"image_key", imageKey},
          {"one_line", {{"line1", title + " - " + artists}}},
          {"two_line", {{"line1", title}, {"line2", artists}}},
          {"three_line", {{"line1", title}, {"line2", artists}, {"line3", album}}}};
}

class RoonZones : public RoonFixture {
 protected:
  void SetUp() override {
    RoonFixture::SetUp();
    registerWith("core-1", "Core");
    notices = 0;
    pollNotices();
    notices = 0;
  }
  void subscribed(json zones) { zonesFromCore("Subscribed", {{"zones", std::move(zones)}}); }
  void changed(json body) { zonesFromCore("Changed", body); }
  std::string autoZone() { return impl->Track("").Zone; }
};

TEST_F(RoonZones, SubscribedPicksThePlayingZone) {
  subscribed({zone("a", "Kitchen", "playing", playing("Song A")), zone("b", "Office", "paused", playing("Song B"))});
  Track tr = impl->Track("");
  EXPECT_EQ(tr.Source, "roon");
  EXPECT_EQ(tr.State, "playing");
  EXPECT_EQ(tr.Zone, "Kitchen");
  EXPECT_EQ(tr.Title, "Song A");
  EXPECT_EQ(tr.Artist, "Artist");
  EXPECT_EQ(tr.Album, "Album");
  EXPECT_EQ(tr.Duration, 215.0);
  EXPECT_EQ(tr.Position, 12.5);
  EXPECT_FALSE(tr.Error);
  EXPECT_EQ(pollNotices(), 1);

  // A zone asked for by name is reported even when paused.
  tr = impl->Track("office");
  EXPECT_EQ(tr.State, "paused");
  EXPECT_EQ(tr.Title, "Song B");
}

TEST_F(RoonZones, AutomaticChoiceFollowsTheLatestStart) {
  subscribed({zone("a", "A", "playing", playing("1")), zone("b", "B", "stopped")});
  t += 5s;
  changed({{"zones_changed", {zone("b", "B", "playing", playing("2"))}}});
  EXPECT_EQ(autoZone(), "B");
  t += 5s;
  changed({{"zones_changed", {zone("b", "B", "paused", playing("2"))}}});
  EXPECT_EQ(autoZone(), "A");  // still playing beats paused
  t += 5s;
  // A new record of a zone that keeps playing does not move its start.
  changed({{"zones_changed", {zone("a", "A", "playing", playing("3"))}}});
  changed({{"zones_changed", {zone("b", "B", "loading", playing("2"))}}});
  EXPECT_EQ(autoZone(), "B");
  EXPECT_EQ(impl->Track("").State, "playing");  // loading is reported as playing
  auto states = impl->ZoneStates();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].state, "loading");
}

TEST_F(RoonZones, PausedZonesByLastPlayedAndTimeout) {
  impl->SetPausedTimeout(60s);
  subscribed({zone("a", "A", "playing", playing("1")), zone("b", "B", "playing", playing("2"))});
  t += 5s;
  changed({{"zones_changed", {zone("b", "B", "paused", playing("2"))}}});
  t += 5s;
  changed({{"zones_changed", {zone("a", "A", "paused", playing("1"))}}});
  EXPECT_EQ(autoZone(), "A");  // paused last, so played last

  // A repeated paused report keeps the first pause time.
  t += 30s;
  changed({{"zones_changed", {zone("a", "A", "paused", playing("1"))}}});
  t += 31s;  // A paused 61 s ago: too long; B 66 s ago as well
  Track tr = impl->Track("");
  EXPECT_EQ(tr.State, "stopped");
  EXPECT_EQ(tr.Zone, "");
  EXPECT_FALSE(tr.Error);
  for (const auto& s : impl->ZoneStates()) EXPECT_EQ(s.state, "stopped") << s.name;
  // By name the zone is found, but reported stopped without metadata.
  tr = impl->Track("A");
  EXPECT_EQ(tr.State, "stopped");
  EXPECT_EQ(tr.Zone, "A");
  EXPECT_EQ(tr.Title, "");

  // Another state ends the pause; a later pause starts a new time-out.
  changed({{"zones_changed", {zone("a", "A", "stopped")}}});
  t += 1s;
  changed({{"zones_changed", {zone("a", "A", "paused", playing("1"))}}});
  EXPECT_EQ(impl->Track("").State, "paused");

  // Without a time-out paused zones never stop.
  impl->SetPausedTimeout(0s);
  t += 10000s;
  EXPECT_EQ(impl->Track("").State, "paused");
}

// The settings take any count of seconds; counts past what the clock holds
// (about 292 years) mean "never", however they reach the client.
TEST_F(RoonZones, PausedTimeoutsBeyondTheClockNeverRunOut) {
  const std::chrono::seconds huge[] = {
      18446744074s,  // 2^64 ns in seconds: wraps to 0.29 s when multiplied out
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()),
      std::chrono::seconds(std::numeric_limits<int64_t>::max()),
  };
  for (const auto limit : huge) {
    for (const bool atStart : {false, true}) {
      SCOPED_TRACE(std::to_string(limit.count()) + (atStart ? " at start" : " set later"));
      t = Clock::time_point{} + 10000s;  // a century per round would overrun the clock
      if (atStart) {
        make(limit);
        registerWith("core-1", "Core");
      } else {
        impl->SetPausedTimeout(limit);
      }
      subscribed({zone("a", "A", "paused", playing("1"))});
      t += 1s;
      EXPECT_EQ(impl->Track("").State, "paused");
      t += std::chrono::hours(24 * 365 * 100);
      EXPECT_EQ(impl->Track("A").State, "paused");
      subscribed({zone("a", "A", "stopped")});
    }
  }
}

TEST_F(RoonZones, ExactNameBeforePartialNameAndNoFallback) {
  impl->SetZone("kitchen");
  subscribed({zone("1", "Kitchen 2", "playing", playing("x")), zone("2", "Kitchen", "paused", playing("y"))});
  EXPECT_EQ(autoZone(), "Kitchen");
  impl->SetZone("kit");
  subscribed({zone("1", "Kitchen 2", "paused", playing("x"))});
  EXPECT_EQ(autoZone(), "Kitchen 2");
  impl->SetZone("Bathroom");
  subscribed({zone("1", "Kitchen", "playing", playing("x"))});
  Track tr = impl->Track("");
  EXPECT_EQ(tr.State, "stopped");
  EXPECT_EQ(tr.Error, "Roon zone not found: Bathroom");
  // A zone argument wins over the preference.
  EXPECT_EQ(impl->Track("KITCHEN").Zone, "Kitchen");
  // Names compare in Unicode lower case.
  subscribed({zone("1", "K\u00dcCHE", "playing", playing("x"))});
  EXPECT_EQ(impl->Track("k\u00fcche").Zone, "K\u00dcCHE");
}

TEST_F(RoonZones, NoZoneToReport) {
  subscribed({zone("1", "A", "stopped"), zone("2", "B", "")});
  Track tr = impl->Track("");
  EXPECT_EQ(tr.State, "stopped");
  EXPECT_FALSE(tr.Error);
  EXPECT_EQ(tr.Zone, "");
  // A zone without state counts as stopped and has only its name.
  tr = impl->Track("B");
  EXPECT_EQ(tr.State, "stopped");
  EXPECT_EQ(tr.Zone, "B");
}

TEST_F(RoonZones, TrackMapping) {
  json np = playing("", "", "", "abc");
  np["two_line"] = {{"line1", "Song"}, {"line2", "A / B"}};
  np["three_line"] = {{"line1", ""}, {"line2", ""}, {"line3", ""}};
  json z = zone("zone-9", "Den", "playing", np);
  z["queue_items_remaining"] = 4;
  z["outputs"] = {{{"output_id", "o1"}, {"volume", {{"type", "number"}, {"min", 0}, {"max", 100}, {"value", 33.5}}}}};
  subscribed({z});
  Track tr = impl->Track("");
  EXPECT_EQ(tr.Title, "Song");
  EXPECT_EQ(tr.Artists, "A / B");
  EXPECT_EQ(tr.Artist, "A");
  EXPECT_EQ(tr.Album, "");
  EXPECT_EQ(tr.QueueRemaining, 4);
  EXPECT_EQ(tr.Volume, 34);
  EXPECT_EQ(tr.ID, "zone-9:abc:Song");
  EXPECT_EQ(tr.ArtworkKey, "roon:abc");
  EXPECT_EQ(tr.ArtworkURL, "http://192.168.1.5:9330/api/image/abc?scale=fit&width=640&height=640&format=image/jpeg");
  // Only the title's sources differ: one-line when the others are empty.
  np = {{"one_line", {{"line1", "Only"}}}};
  subscribed({zone("z", "Den", "paused", np)});
  tr = impl->Track("");
  EXPECT_EQ(tr.State, "paused");
  EXPECT_EQ(tr.Title, "Only");
  EXPECT_EQ(tr.ID, "z::Only");
  EXPECT_EQ(tr.ArtworkKey, "");
  EXPECT_EQ(tr.ArtworkURL, "");
  EXPECT_EQ(tr.Duration, 0);
  EXPECT_FALSE(tr.QueueRemaining);
  EXPECT_FALSE(tr.Volume);
}

TEST_F(RoonZones, SeekChangesOnlyThePosition) {
  subscribed({zone("a", "A", "playing", playing("1")), zone("b", "B", "stopped")});
  // A record handed out earlier keeps its view.
  zonePtr before;
  {
    std::lock_guard lock(impl->mu);
    before = impl->pickZone("");
  }
  changed({{"zones_seek_changed",
            {{{"zone_id", "a"}, {"seek_position", 99.0}}, {{"zone_id", "b"}, {"seek_position", 5}}, {{"zone_id", "x"}}}}});
  EXPECT_EQ(impl->Track("").Position, 99.0);
  EXPECT_EQ(impl->Track("").Title, "1");
  EXPECT_EQ(before->NowPlaying->SeekPosition, 12.5);
  changed({{"zones_seek_changed", {{{"zone_id", "a"}}}}});
  EXPECT_EQ(impl->Track("").Position, 0.0);
}

TEST_F(RoonZones, RemovedZonesLoseTheirHistory) {
  subscribed({zone("a", "A", "playing", playing("1")), zone("b", "B", "playing", playing("2"))});
  t += 5s;
  changed({{"zones_changed", {zone("a", "A", "paused", playing("1"))}}});
  changed({{"zones_removed", {"a"}}});
  EXPECT_EQ(impl->zones.count("a"), 0u);
  EXPECT_EQ(impl->playingSince.count("a"), 0u);
  EXPECT_EQ(impl->lastPlayed.count("a"), 0u);
  EXPECT_EQ(impl->pausedAt.count("a"), 0u);
  // Removal comes before additions in one message.
  t += 5s;
  changed({{"zones_removed", {"b"}}, {"zones_added", {zone("b", "B", "playing", playing("new"))}}});
  EXPECT_EQ(impl->Track("").Title, "new");
  EXPECT_EQ(impl->playingSince.at("b"), t);
}

TEST_F(RoonZones, SubscribedReplacesZonesButKeepsTimes) {
  subscribed({zone("a", "A", "paused", playing("1"))});
  const auto first = t;
  t += 100s;
  subscribed({zone("a", "A", "paused", playing("1")), zone("c", "C", "playing", playing("3"))});
  // Every zone is new to a Subscribed message: its pause starts again now.
  EXPECT_EQ(impl->pausedAt.at("a"), t);
  EXPECT_EQ(impl->playingSince.at("c"), t);
  EXPECT_NE(first, t);
  subscribed(json::array());
  EXPECT_TRUE(impl->zones.empty());
  EXPECT_EQ(impl->lastPlayed.count("c"), 1u);
}

TEST_F(RoonZones, MalformedBodiesAreIgnoredWithoutNotice) {
  subscribed({zone("a", "A", "playing", playing("1"))});
  EXPECT_EQ(pollNotices(), 1);
  const std::vector<std::string> bodies = {
      "",
      "not json",
      "[]",
      "null",
      R"({"zones_changed":{"zone_id":"a"}})",
      R"({"zones_changed":[{"zone_id":"a","state":5}]})",
      R"({"zones_changed":[{"zone_id":"a","queue_items_remaining":1.5}]})",
      R"({"zones_changed":[{"zone_id":"a","now_playing":"x"}]})",
      R"({"zones_changed":[{"zone_id":"a","outputs":[{"volume":{"min":"0"}}]}]})",
      R"({"zones_removed":[1]})",
      R"({"zones_seek_changed":[{"zone_id":"a","seek_position":"1"}]})",
      R"({"zones_changed":[{"zone_id":"a","state":"stopped"}]} trailing)",
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b);
    impl->zonesMessage(impl->runID, "Changed", b);
    EXPECT_EQ(impl->Track("").State, "playing");
  }
  EXPECT_EQ(pollNotices(), 1);

  // Entries without id and null entries are skipped; the rest applies and notices.
  changed({{"zones_added", {nullptr, zone("", "Nameless", "playing"), zone("b", "B", "stopped")}}});
  EXPECT_EQ(impl->zones.size(), 2u);
  EXPECT_EQ(pollNotices(), 2);
  // Any other name changes nothing but still notices.
  zonesFromCore("Unsubscribed", {{"zones", json::array()}});
  EXPECT_EQ(impl->zones.size(), 2u);
  EXPECT_EQ(pollNotices(), 3);
}

TEST_F(RoonZones, ZoneStatesSortedWithoutNamelessZones) {
  subscribed({zone("1", "office", "paused"), zone("2", "Bath", "playing"), zone("3", "", "playing"),
              zone("4", "attic", ""), zone("5", "Den", "standby")});
  auto states = impl->ZoneStates();
  std::vector<std::string> got;
  for (auto& s : states) got.push_back(s.name + "=" + s.state);
  EXPECT_EQ(got, (std::vector<std::string>{"attic=stopped", "Bath=playing", "Den=standby", "office=paused"}));
}

TEST_F(RoonZones, NotRegisteredReportsTheStatus) {
  subscribed({zone("a", "A", "playing", playing("1"))});
  impl->Stop();
  Track tr = impl->Track("");
  EXPECT_EQ(tr.State, "not_running");
  EXPECT_EQ(tr.Error, "Off");
  EXPECT_TRUE(impl->ZoneStates().empty());
}

TEST(RoonVolume, Percent) {
  struct Case {
    const char* what;
    json volume;  // null = no volume
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"half up", {{"type", "number"}, {"min", 0}, {"max", 100}, {"value", 33.5}}, 34},
      {"decibels", {{"type", "db"}, {"min", -80}, {"max", 0}, {"value", -20}}, 75},
      {"not clamped", {{"type", "number"}, {"min", 0}, {"max", 50}, {"value", 60}}, 120},
      {"half away from zero below", {{"type", "number"}, {"min", 0}, {"max", 200}, {"value", -1}}, -1},
      {"incremental", {{"type", "incremental"}, {"min", 0}, {"max", 100}, {"value", 3}}, std::nullopt},
      {"flat scale", {{"type", "number"}, {"min", 5}, {"max", 5}, {"value", 5}}, std::nullopt},
      {"no value", {{"type", "number"}, {"min", 0}, {"max", 100}}, std::nullopt},
      {"huge", {{"type", "number"}, {"min", 0}, {"max", 1e-300}, {"value", 1e300}}, std::nullopt},
      {"no volume", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json z = {{"zone_id", "z"}, {"outputs", {{{"output_id", "o"}}}}};
    if (!c.volume.is_null()) z["outputs"][0]["volume"] = c.volume;
    auto body = decodeZonesBody(json{{"zones", {z}}}.dump());
    ASSERT_TRUE(body);
    EXPECT_EQ(volumePercent(*body->zones[0]), c.want);
  }
  roonZone none;
  EXPECT_FALSE(volumePercent(none));
}

}  // namespace
}  // namespace vantro
