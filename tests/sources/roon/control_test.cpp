// Transport control: the requests each action sends and the error texts, in
// the order of the checks.
#include "sources/roon/fixture.h"

namespace vantro {
namespace {

using namespace vantro::testing;

// Each test starts registered: the info, register and subscribe_zones requests have been answered
// and taken, so the record is empty, and zonesRequestID holds the id that zone messages must
// carry.
class RoonControl : public RoonFixture {
 protected:
  // The base SetUp must run first, because it creates the impl and conn that registerWith talks
  // through.
  void SetUp() override {
    RoonFixture::SetUp();
    registerWith("core-1", "Core");
  }

  // Feeds the zone list as the Core's subscription answer, then drops whatever the client wrote
  // meanwhile, so that later checks see just the requests of the action under test. A test may
  // call it again to put a new list in place.
  void zones(json list) {
    zonesFromCore("Subscribed", {{"zones", std::move(list)}});
    conn->take();
  }

  // The one request that the action sent: its name and body.
  std::pair<std::string, json> only() {
    auto sent = conn->messages();
    EXPECT_EQ(sent.size(), 1u);
    // EXPECT_EQ doesn't leave the function, so this return keeps sent[0] from being read on an
    // empty list. The caller then compares an empty name and fails as well.
    if (sent.size() != 1) return {};
    EXPECT_EQ(sent[0].Service, "com.roonlabs.transport:2");
    return {sent[0].Name, json::parse(sent[0].Body)};
  }
};

json zoneWith(json outputs, const std::string& state = "playing") {
  return {{"zone_id", "zid"}, {"display_name", "Den"}, {"state", state}, {"outputs", std::move(outputs)}};
}

// An unknown action gets the connection error too, which shows that the connection is checked
// before the action name.
TEST_F(RoonControl, NotConnectedComesFirst) {
  impl->Stop();
  for (const char* action : {"play", "volume", "unknown"})
    EXPECT_EQ(impl->Control("", action, 5), "Roon is not connected") << action;
  // Registered but the session's connection is gone.
  make();
  // make() attaches a connection but doesn't run the registration, so the name is set by hand and
  // the connection is dropped afterwards.
  impl->coreName = "Core";
  impl->conn.reset();
  EXPECT_EQ(impl->Control("", "play", std::nullopt), "Roon is not connected");
}

// A stopped zone isn't picked when no name is given, and "Garage" matches no zone in the list. The
// unknown action still yields the zone error, so the zone is looked up first.
TEST_F(RoonControl, NoZoneComesBeforeTheAction) {
  zones({zoneWith(json::array(), "stopped")});
  EXPECT_EQ(impl->Control("", "unknown", std::nullopt), "No Roon zone to control");
  EXPECT_EQ(impl->Control("Garage", "play", std::nullopt), "No Roon zone to control");
  EXPECT_TRUE(conn->take().empty());
}

TEST_F(RoonControl, Actions) {
  zones({zoneWith(json::array())});
  struct Case {
    std::string action;
    std::optional<int64_t> value;
    std::string name;
    json body;
  };
  // "prev" is sent as "previous", the value given to "playpause" is left out of its body, and
  // negative seconds go out unclamped even for an absolute seek.
  const std::vector<Case> cases = {
      {"play", std::nullopt, "control", {{"zone_or_output_id", "zid"}, {"control", "play"}}},
      {"pause", std::nullopt, "control", {{"zone_or_output_id", "zid"}, {"control", "pause"}}},
      {"playpause", 3, "control", {{"zone_or_output_id", "zid"}, {"control", "playpause"}}},
      {"stop", std::nullopt, "control", {{"zone_or_output_id", "zid"}, {"control", "stop"}}},
      {"next", std::nullopt, "control", {{"zone_or_output_id", "zid"}, {"control", "next"}}},
      {"previous", std::nullopt, "control", {{"zone_or_output_id", "zid"}, {"control", "previous"}}},
      {"prev", std::nullopt, "control", {{"zone_or_output_id", "zid"}, {"control", "previous"}}},
      {"seek", 90, "seek", {{"zone_or_output_id", "zid"}, {"how", "absolute"}, {"seconds", 90}}},
      {"seek", -4, "seek", {{"zone_or_output_id", "zid"}, {"how", "absolute"}, {"seconds", -4}}},
      {"seekby", -10, "seek", {{"zone_or_output_id", "zid"}, {"how", "relative"}, {"seconds", -10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(impl->Control("", c.action, c.value), "");
    auto [name, body] = only();
    EXPECT_EQ(name, c.name);
    // Compares parsed JSON, so key order doesn't matter. A number 90.0 would equal 90 here, which
    // is why the raw text is checked after the loop.
    EXPECT_EQ(body, c.body);
  }
  // Seconds go out as JSON integers.
  impl->Control("", "seek", 90);
  auto sent = conn->take();
  ASSERT_EQ(sent.size(), 1u);
  // The comma is part of the check: it rules out 90.0. It is there because nlohmann::json writes
  // keys in sorted order, which puts "zone_or_output_id" after "seconds".
  EXPECT_NE(sent[0].find("\"seconds\":90,"), std::string::npos) << sent[0];
}

// The zone has no outputs, so volume with a value passes the value check and fails at the next
// one. Action names are case-sensitive. Nothing is taken between the calls, so the last line
// covers all of them.
TEST_F(RoonControl, ValueErrors) {
  zones({zoneWith(json::array())});
  EXPECT_EQ(impl->Control("", "seek", std::nullopt), "seek needs value=seconds");
  EXPECT_EQ(impl->Control("", "seekby", std::nullopt), "seekby needs value=seconds");
  EXPECT_EQ(impl->Control("", "volume", std::nullopt), "volume needs value=0..100");
  EXPECT_EQ(impl->Control("", "volume", 50), "This Roon zone has no adjustable volume");
  EXPECT_EQ(impl->Control("", "PLAY", std::nullopt), "unknown action");
  EXPECT_EQ(impl->Control("", "", std::nullopt), "unknown action");
  EXPECT_TRUE(conn->take().empty());
}

TEST_F(RoonControl, VolumeTargets) {
  struct Case {
    const char* what;
    json volume;
    int64_t value;
    std::string sent;  // the encoded "value", "" = no request
  };
  // The target is min + (max - min) * value / 100, with value held to 0..100, then rounded to the
  // step. For 33 on -80..0 that is -80 + 26.4 = -53.6, which a step of 0.5 turns into -53.5. With
  // min 10 and max 0, 50 gives 10 - 5 = 5.
  const std::vector<Case> cases = {
      {"step rounds", {{"type", "db"}, {"min", -80}, {"max", 0}, {"step", 0.5}}, 33, "-53.5"},
      {"no step rounds to whole", {{"type", "number"}, {"min", 0}, {"max", 100}}, 37, "37"},
      {"above 100 acts as 100", {{"type", "number"}, {"min", 0}, {"max", 100}, {"step", 1}}, 150, "100"},
      {"below 0 acts as 0", {{"type", "db"}, {"min", -64}, {"max", 0}, {"step", 1}}, -5, "-64"},
      {"zero step keeps the target", {{"type", "number"}, {"min", 0}, {"max", 10}, {"step", 0}}, 33, "3.3"},
      {"negative step keeps the target", {{"type", "number"}, {"min", 0}, {"max", 10}, {"step", -1}}, 33, "3.3"},
      {"value not needed, range not compared", {{"type", "number"}, {"min", 10}, {"max", 0}, {"step", 1}}, 50, "5"},
      {"incremental", {{"type", "incremental"}, {"min", 0}, {"max", 100}}, 50, ""},
      {"no min", {{"type", "number"}, {"max", 100}}, 50, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zones({zoneWith({{{"output_id", "o1"}, {"volume", c.volume}}})});
    const std::string err = impl->Control("", "volume", c.value);
    auto sent = conn->messages();
    if (c.sent.empty()) {
      EXPECT_EQ(err, "This Roon zone has no adjustable volume");
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_EQ(err, "");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Name, "change_volume");
    // Compares the text and not parsed JSON, to pin the number format: a whole target is written
    // as 37, not 37.0, and 3.3 carries no floating-point tail.
    EXPECT_EQ(sent[0].Body, "{\"how\":\"absolute\",\"output_id\":\"o1\",\"value\":" + c.sent + "}");
  }
}

// Outputs b (incremental), the one with an empty id, and c (no volume) are skipped without an
// error, since others can be set. The same 50 becomes 50 on 0..100 and -80 + 40 = -40 on -80..0,
// sent in the order of the outputs.
TEST_F(RoonControl, EveryAdjustableOutputGetsItsOwnTarget) {
  zones({zoneWith({{{"output_id", "a"}, {"volume", {{"type", "number"}, {"min", 0}, {"max", 100}}}},
                   {{"output_id", "b"}, {"volume", {{"type", "incremental"}}}},
                   {{"output_id", ""}, {"volume", {{"type", "number"}, {"min", 0}, {"max", 100}}}},
                   {{"output_id", "c"}},
                   {{"output_id", "d"}, {"volume", {{"type", "db"}, {"min", -80}, {"max", 0}, {"step", 1}}}}})});
  EXPECT_EQ(impl->Control("", "volume", 50), "");
  auto sent = conn->messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].Body), (json{{"output_id", "a"}, {"how", "absolute"}, {"value", 50}}));
  EXPECT_EQ(json::parse(sent[1].Body), (json{{"output_id", "d"}, {"how", "absolute"}, {"value", -40}}));
}

// The name matches regardless of case, and a named zone may be stopped. "Den" is playing, so
// ignoring the name would show up as "zid" in the request.
TEST_F(RoonControl, NamedZoneAndAnswersIgnored) {
  zones({zoneWith(json::array()),
         {{"zone_id", "other"}, {"display_name", "Garage"}, {"state", "stopped"}, {"outputs", json::array()}}});
  EXPECT_EQ(impl->Control("garage", "play", std::nullopt), "");
  auto sent = conn->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].Body)["zone_or_output_id"], "other");
  // The Core's answer is routed to a callback that does nothing.
  const json err = {{"error", "nope"}};
  // The answer carries the id of the play request and reports an error. The client must neither
  // retry nor write anything else.
  fromCore("MOO/1 COMPLETE InvalidRequest", sent[0].RequestID, &err);
  EXPECT_TRUE(conn->take().empty());
}

}  // namespace
}  // namespace vantro
