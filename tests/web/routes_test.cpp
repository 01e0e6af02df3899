// The route table over a stand-in App: no sources, no runtime, no data folder.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "support/settings.h"
#include "web/request_reader.h"
#include "web/routes.h"

namespace vantro {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// What the routes read, held in plain fields; what they ask for, recorded.
class FakeApp : public NowPlaying {
 public:
  Config cfg = defaultConfig();
  // Sources the server knows, then those turned on. The two lists are separate so that a test can
  // turn one off and still expect it to be known.
  std::vector<std::string> ids{"roon", "plex"}, on{"roon", "plex"};
  // The transparent comparison lets sourceTrack look up a string_view without first building a
  // string.
  std::map<std::string, Track, std::less<>> stored;
  Track arbitrated = newTrack("none");
  std::vector<zoneState> zoneList{{"Kitchen", "playing"}, {"Den", "paused"}};
  std::vector<HistoryItem> items;
  std::string controlError;
  std::vector<std::string> controls;  // "source|zone|action|value"
  std::vector<std::chrono::milliseconds> refreshes;
  int historyLimitAsked = 0;
  uint64_t generation = 1;
  // Shared and read-only: artworkFor and artworkByID hand out this same picture, so a route's
  // bytes show that it reached one of them.
  Image cover = std::make_shared<const std::string>("JPEGBYTES");

  Config conf() const override { return cfg; }
  // Takes the record whole, with no check, and answers with an empty text.
  std::string Apply(Config next) override {
    cfg = std::move(next);
    return {};
  }
  std::vector<std::string> sourceIDs() const override { return ids; }
  std::vector<std::string> enabledSources() const override { return on; }
  std::string label(std::string_view s) const override {
    if (s == "roon") return "Roon";
    if (s == "plex") return "Plex";
    return std::string(sourceLabel(s));
  }
  // An empty source means that the request named none, so the arbitrated track is shown. A named
  // source bypasses arbitration.
  Track current(std::string_view source) const override { return source.empty() ? arbitrated : sourceTrack(source); }
  // A source with nothing stored gives a fresh track carrying its name, so a test need only store
  // the sources it looks at.
  Track sourceTrack(std::string_view source) const override {
    auto it = stored.find(source);
    return it != stored.end() ? it->second : newTrack(std::string(source));
  }
  std::string status(std::string_view source) const override { return "status of " + std::string(source); }
  std::string zoneSource() const override { return "roon"; }
  std::vector<zoneState> zones() const override { return zoneList; }
  // Puts the zone's name into the title, so the reply shows which zone arrived: Den gives "in
  // Den".
  Track zoneTrack(std::string_view zone) override {
    Track t = newTrack("roon");
    t.State = "playing";
    t.Title = "in " + std::string(zone);
    return t;
  }
  // Records the call before it answers, so a refused command is counted in controls too. A missing
  // value is written as "-", which keeps it apart from 0.
  std::string control(std::string_view source, std::string_view zone, std::string_view action,
                      std::optional<int64_t> value) override {
    controls.push_back(std::string(source) + "|" + std::string(zone) + "|" + std::string(action) + "|" +
                       (value ? std::to_string(*value) : "-"));
    return controlError;
  }
  void refreshLater(std::chrono::milliseconds delay) override { refreshes.push_back(delay); }
  // The id here must stay the one artworkByID accepts, as the feed's artwork_url leads back to
  // that lookup.
  std::string artworkPath(const Track& t) const override { return t.ArtworkKey.empty() ? "" : "/artwork?id=7"; }
  Image artworkFor(const Track& t) const override { return t.ArtworkKey.empty() ? nullptr : cover; }
  Image artworkByID(const std::string& id) const override { return id == "7" ? cover : nullptr; }
  // The interface makes this const, so the limit is recorded through a cast. That is allowed
  // because the fixture's app is not itself a const object. The two filters are ignored.
  std::vector<HistoryItem> history(int limit, const std::string&, const std::string&) const override {
    const_cast<FakeApp*>(this)->historyLimitAsked = limit;
    return items;
  }
  // Nothing here moves the generation by itself: a test that changes a track and expects a new
  // feed must raise it.
  uint64_t feedGeneration() const noexcept override { return generation; }
};

// The fixed artist is what makes /text read "A - Chosen" for the title "Chosen".
Track playing(std::string source, std::string title) {
  Track t = newTrack(std::move(source));
  t.State = "playing";
  t.Title = std::move(title);
  t.Artist = "A";
  return t;
}

// Each test gets its own app and route table. Requests go straight into serve, so no port is
// opened and the io_context needs no thread.
class RouteTable : public ::testing::Test {
 protected:
  HttpAnswer get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {{"Host", "h:1"}},
                 std::string method = "GET") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.peer = "192.168.1.30";
    r.headers = std::move(headers);
    return routes.serve(r);
  }
  // Drops the status, so it suits errors as well as documents. A body that is not JSON throws and
  // fails the test.
  json getJSON(std::string target) { return json::parse(get(std::move(target)).bytes()); }

  FakeApp app;
  boost::asio::io_context io;  // never run: no route here pushes
  // Declared after app and io, which it is built from: members are made in this order and
  // destroyed in reverse.
  Routes routes{app, io};
};

TEST_F(RouteTable, FeedRoutesShowTheSelectedTrack) {
  app.arbitrated = playing("plex", "Chosen");
  app.arbitrated.ArtworkKey = "plex:/t";
  app.stored["roon"] = playing("roon", "Roon's");
  // The three paths must give the same document, with the link built from the Host header.
  for (const char* path : {"/", "/now", "/now.json"}) {
    const json doc = getJSON(path);
    EXPECT_EQ(doc["title"], "Chosen") << path;
    EXPECT_EQ(doc["artwork_url"], "http://h:1/artwork?id=7") << path;
  }
  // The source is matched without regard to case, and its own track replaces the arbitrated one.
  EXPECT_EQ(getJSON("/now?source=ROON")["title"], "Roon's");
  EXPECT_EQ(getJSON("/now?zone=Den")["title"], "in Den");
  EXPECT_EQ(get("/text").bytes(), "A - Chosen");
  EXPECT_EQ(get("/artwork").bytes(), "JPEGBYTES");
  EXPECT_EQ(get("/artwork?id=7").bytes(), "JPEGBYTES");
  EXPECT_EQ(get("/artwork?id=8").status, 404);
}

// The rows fix the order of the checks. A bad source or zone is reported before the path is looked
// up, so /nowhere?source=radio says "unknown source" and not "not found". Paths, unlike sources,
// are matched with their case.
TEST_F(RouteTable, UnknownSourcesAndPathsAndMethods) {
  const std::string longZone(257, 'z');
  const struct {
    std::string target;
    int status;
    std::string body;
    // Preset so that a row may leave it out. It has to stay the last member for that to work.
    std::string method = "GET";
  } cases[] = {
      {"/now?source=radio", 404, R"({"error":"unknown source, use roon or plex"})"},
      {"/settings?source=radio", 404, R"({"error":"unknown source, use roon or plex"})"},
      {"/events?source=radio", 404, R"({"error":"unknown source, use roon or plex"})"},
      {"/nowhere?source=radio", 404, R"({"error":"unknown source, use roon or plex"})"},
      {"/nowhere?zone=" + longZone, 400, R"({"error":"zone name too long"})"},
      {"/events?zone=" + longZone, 400, R"({"error":"zone name too long"})"},
      {"/nowhere", 404, R"({"error":"not found"})"},
      {"/NOW", 404, R"({"error":"not found"})"},
      {"/nowhere", 404, R"({"error":"not found"})", "HEAD"},
      // A path is found for GET alone: other methods are not allowed, known path or not.
      {"/now", 405, R"({"error":"method not allowed"})", "POST"},
      {"/nowhere", 405, R"({"error":"method not allowed"})", "POST"},
      {"/settings.json", 405, R"({"error":"method not allowed"})", "POST"},
      {"/settings", 405, R"({"error":"method not allowed"})", "DELETE"},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = get(c.target, {{"Host", "h:1"}}, c.method);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.bytes(), c.body) << c.method << " " << c.target;
  }
  // Sources of the other editions are known, and say so.
  EXPECT_EQ(getJSON("/now?source=spotify")["error"], "Spotify is only available in Vantro for Mac");

  // Built by hand, with no Host, peer or body: the method alone is enough for the refusal.
  HttpRequest put;
  put.method = "PUT";
  put.target = "/now";
  EXPECT_EQ(routes.serve(put).status, 405);
}

// The request reader keeps a body only for a route that reads one.
TEST(RequestBodyLimit, FollowsTheRoutes) {
  // One slash at the end is accepted and a second is not. The method must be in capitals, and a
  // limit of 0 means that no body is kept.
  const struct {
    const char *method, *path;
    size_t want;
  } cases[] = {
      {"POST", "/settings", kMaxSettingsBody}, {"POST", "/settings/", kMaxSettingsBody},
      {"POST", "/settings//", 0},              {"POST", "/now", 0},
      {"POST", "/nowhere", 0},                 {"GET", "/settings", 0},
      {"PUT", "/settings", 0},                 {"post", "/settings", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(requestBodyLimit(c.method, c.path), c.want) << c.method << " " << c.path;
}

// Four targets come from Auto, the two zones of Roon and one for Plex. Roon, being the zone
// source, appears through its zones and gets no entry of its own.
TEST_F(RouteTable, ZonesListTheZoneSourceAndOneTargetPerOtherSource) {
  app.stored["plex"] = playing("plex", "P");
  const json targets = getJSON("/zones")["targets"];
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0]["label"], "Auto");
  EXPECT_EQ(targets[1]["id"], "roon:Kitchen");
  EXPECT_EQ(targets[2]["state"], "paused");
  // Compares the whole object, so an added member fails here too. A braced list of pairs that
  // start with a string becomes a JSON object.
  EXPECT_EQ(targets[3], json({{"id", "plex"}, {"label", "Plex"}, {"source", "plex"}, {"state", "playing"}, {"zone", ""}}));
}

TEST_F(RouteTable, HealthCarriesEverySourcesStatus) {
  // Only the enabled list shrinks. Roon must still report its status, while "sources" names Plex
  // alone.
  app.on = {"plex"};
  const json doc = getJSON("/health");
  EXPECT_EQ(doc["roon"], "status of roon");
  EXPECT_EQ(doc["plex"], "status of plex");
  EXPECT_EQ(doc["sources"], json({"plex"}));
  EXPECT_EQ(doc["app"], "Vantro Server");
}

TEST_F(RouteTable, ControlGoesToTheSelectedOrZoneSource) {
  app.arbitrated = playing("plex", "P");
  // %2B is an encoded plus sign, so the value is read as +5 and arrives as 5. The action arrives
  // in small letters.
  EXPECT_EQ(getJSON("/control?action=PLAY&value=%2B5"), json({{"ok", true}, {"source", "plex"}}));
  // A zone sends the command to the zone source, although the selected track belongs to Plex.
  EXPECT_EQ(getJSON("/control?zone=Den&action=next")["source"], "roon");
  EXPECT_EQ(app.controls, (std::vector<std::string>{"plex||play|5", "roon|Den|next|-"}));
  EXPECT_EQ(app.refreshes, (std::vector<std::chrono::milliseconds>{400ms, 400ms}));

  app.controlError = "Roon is turned off in Vantro";
  const HttpAnswer refused = get("/control?zone=Den&action=play");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.bytes(), R"({"error":"Roon is turned off in Vantro","ok":false})");
  // Still the two from before: a refused command asks for no refresh.
  EXPECT_EQ(app.refreshes.size(), 2u);

  // The other editions' sources are answered here, never passed on.
  app.arbitrated = newTrack("music");
  EXPECT_EQ(getJSON("/control?source=music&action=play")["error"], "Apple Music is only available in Vantro for Mac");
  // Two accepted commands and the refused one. The request for music added none.
  EXPECT_EQ(app.controls.size(), 3u);
}

// No limit or a negative one gives 20, and 999 is lowered to 200. A number too long for an integer
// counts as too large, so it gives 200 as well and not the default.
TEST_F(RouteTable, HistoryLimitIsReadFromTheQuery) {
  for (const auto& [target, want] : std::vector<std::pair<std::string, int>>{
           {"/history", 20}, {"/history?limit=5", 5}, {"/history?limit=999", 200}, {"/history?limit=-1", 20},
           {"/history?limit=99999999999999999999", 200}}) {
    EXPECT_EQ(get(target).bytes(), R"({"items":[]})");
    EXPECT_EQ(app.historyLimitAsked, want) << target;
  }
}

TEST_F(RouteTable, ConditionalGetsOfTheFeed) {
  app.arbitrated = playing("roon", "T");
  const HttpAnswer first = get("/now");
  // W/ marks a weak tag, which promises an equivalent document and not the same bytes.
  ASSERT_TRUE(first.etag.starts_with("W/\"")) << first.etag;
  const HttpAnswer again = get("/now", {{"Host", "h:1"}, {"If-None-Match", first.etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.bytes().empty());
  // A new report, which moves the generation as the App's reports do.
  app.arbitrated.Title = "U";
  ++app.generation;
  // The old tag is sent again, so only the new report can turn the 304 into a 200.
  EXPECT_EQ(get("/now", {{"Host", "h:1"}, {"If-None-Match", first.etag}}).status, 200);
}

TEST_F(RouteTable, PollingDisplaysAreListed) {
  get("/now", {{"Host", "h:1"}, {"X-Vantro-Display", "Desk;1.0;aa:bb;oled"}});
  // The request above was made for its header alone. Its first part becomes the name and its
  // fourth the board, while the address comes from the connection's peer.
  const json doc = getJSON("/displays");
  ASSERT_EQ(doc["displays"].size(), 1u);
  EXPECT_EQ(doc["displays"][0]["name"], "Desk");
  EXPECT_EQ(doc["displays"][0]["board"], "oled");
  EXPECT_EQ(doc["displays"][0]["ip"], "192.168.1.30");
}

}  // namespace
}  // namespace vantro
