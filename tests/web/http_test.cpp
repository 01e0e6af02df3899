// Request handling: the JSON writer, the Host check, query and target
// parsing, the display list, and the routes answered in process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>

#include "web/pages.h"
#include "web/display_list.h"
#include "web/settings_api.h"
#include "web/routes.h"
#include "sources/source_list.h"
#include "web/http.h"
#include "sources/roon/roon_client.h"
#include "core/runtime.h"
#include "core/app.h"
#include "support/tempdir.h"
#include "support/settings.h"

namespace vantro {
namespace {

using json = nlohmann::json;

// Members come out in byte order of their names: "Beta" before "alpha" since capitals sort first,
// and "é" last since its first byte is C3.
TEST(EncodeJSON, CompactSortedUnescaped) {
  json v = {{"zeta", 1}, {"alpha", "<a & b>"}, {"Beta", {1, 2}}, {"\xc3\xa9", nullptr}};
  EXPECT_EQ(encodeJSON(v), R"({"Beta":[1,2],"alpha":"<a & b>","zeta":1,"é":null})");
  // A byte that is not UTF-8 turns into U+FFFD, so bad text in a value still gives an answer
  // instead of an exception.
  EXPECT_EQ(encodeJSON(json("bad \xff byte")), "\"bad \xef\xbf\xbd byte\"");
  EXPECT_EQ(encodeJSON(json::object()), "{}");
  EXPECT_EQ(encodeJSON(json::array()), "[]");
}

// The check covers the whole header value, port and IPv6 brackets included. Characters outside the
// accepted set, such as a space, a slash, @, CR or a non-ASCII letter, refuse the value, and its
// length may reach 255 bytes but not 256.
TEST(ValidHost, Table) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"localhost", true},
      {"vantro.local:8765", true},
      {"192.168.1.20:8765", true},
      {"[fe80::1]:8765", true},
      {"my_host-1.lan", true},
      {"", false},
      {"bad host", false},
      {"host/path", false},
      {"h\u00f6st", false},
      {"host@evil", false},
      {"host\r\n", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHost(c.host), c.want) << c.host;
}

TEST(ParseQuery, FormRules) {
  using Q = std::map<std::string, std::string>;
  struct Case {
    const char* raw;
    Q want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"zone=Living+Room", {{"zone", "Living Room"}}},
      {"zone=Living%20Room%2B", {{"zone", "Living Room+"}}},
      {"ASCII=1", {{"ascii", "1"}}},
      {"zone=A&zone=B", {{"zone", "B"}}},
      {"zone=A&ZONE=B", {{"zone", "B"}}},
      {"flag", {{"flag", ""}}},
      {"id=", {{"id", ""}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"a=%zz&b=2", {{"b", "2"}}},
      {"a=%4&b=%", {}},
      {"%ZZ=1&c=3", {{"c", "3"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"Zone=K%C3%BCche", {{"zone", "K\u00fcche"}}},
      {"%C3%9C=x", {{"\u00fc", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.raw), c.want) << c.raw;
}

// The path comes back percent-decoded, but the query stays raw, because parseQuery decodes it
// after splitting at &. A + in a path is a plain plus, unlike in a query, and a path with a broken
// escape is kept as it was sent. A full URL loses its scheme and host, and an empty path then
// becomes "/".
TEST(SplitTarget, PathAndQuery) {
  struct Case {
    const char *target, *path, *query;
  } cases[] = {
      {"/now", "/now", ""},
      {"/now?ascii=1", "/now", "ascii=1"},
      {"/n%6Fw?x=%41", "/now", "x=%41"},
      {"/a+b", "/a+b", ""},
      {"/bad%zz", "/bad%zz", ""},
      {"http://host:8765/now?x=1", "/now", "x=1"},
      {"http://host:8765", "/", ""},
      {"/now?", "/now", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    auto [path, query] = splitTarget(c.target);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

// The one writer of heads serves plain answers and event streams alike;
// clients read these bytes, so they are pinned whole.
TEST(ResponseHead, Table) {
  const std::string common =
      "Cache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nServer: Vantro\r\nX-Content-Type-Options: nosniff\r\n";
  HttpAnswer plain;
  HttpAnswer tagged;
  tagged.status = 304;
  tagged.etag = "W/\"0123456789abcdef\"";
  HttpAnswer refused;
  refused.status = 503;
  refused.retryAfter = 10;
  HttpAnswer stream;
  stream.contentType = kEventStreamType;
  // The rows refer to the four answers above instead of copying them, so those have to outlive the
  // table. A Connection line appears only where the version's default differs: 1.1 says close when
  // the connection ends, 1.0 says keep-alive when it is kept. The 304 row passes a length of 99
  // and still expects no Content-Length.
  const struct {
    const char* what;
    const HttpAnswer& answer;
    // No value for a stream, whose length is not known when the head is written; the client reads
    // until the connection closes.
    std::optional<size_t> length;
    unsigned version;
    bool keepAlive;
    std::string want;
  } cases[] = {
      {"kept 1.1", plain, 12, 11, true,
       "HTTP/1.1 200 OK\r\n" + common + "Content-Type: application/json; charset=utf-8\r\nContent-Length: 12\r\n\r\n"},
      {"closed 1.1", plain, 0, 11, false,
       "HTTP/1.1 200 OK\r\n" + common +
           "Content-Type: application/json; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"kept 1.0", plain, 3, 10, true,
       "HTTP/1.0 200 OK\r\n" + common +
           "Content-Type: application/json; charset=utf-8\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n"},
      {"not modified has no length", tagged, 99, 11, true,
       "HTTP/1.1 304 Not Modified\r\n" + common +
           "Content-Type: application/json; charset=utf-8\r\nETag: W/\"0123456789abcdef\"\r\n\r\n"},
      {"refusal", refused, 5, 11, false,
       "HTTP/1.1 503 Service Unavailable\r\n" + common +
           "Content-Type: application/json; charset=utf-8\r\nRetry-After: 10\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"stream 1.1", stream, std::nullopt, 11, false,
       "HTTP/1.1 200 OK\r\n" + common + "Content-Type: text/event-stream\r\nConnection: close\r\n\r\n"},
      {"stream 1.0", stream, std::nullopt, 10, false,
       "HTTP/1.0 200 OK\r\n" + common + "Content-Type: text/event-stream\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(responseHead(c.answer, c.length, c.version, c.keepAlive), c.want) << c.what;
}

// commandValue takes the whole text as a 64-bit integer or gives nothing, so "5.0", " 5" and one
// past the maximum are all refused. historyLimit has an answer for any of its rows instead.
TEST(Numbers, CommandValueAndHistoryLimit) {
  struct V {
    const char* text;
    std::optional<int64_t> want;
  } values[] = {{"5", 5},       {"-10", -10}, {"+3", 3},      {"", std::nullopt}, {"abc", std::nullopt},
                {"5.0", std::nullopt}, {" 5", std::nullopt}, {"-", std::nullopt},
                {"9223372036854775807", std::numeric_limits<int64_t>::max()},
                {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                {"9223372036854775808", std::nullopt}};
  for (const auto& v : values) EXPECT_EQ(commandValue(v.text), v.want) << v.text;

  // Text that is no number, zero and negative numbers fall back to 20, and larger numbers stop at
  // 200. A number too long for 64 bits keeps its side: the positive one gives 200, the negative
  // one 20.
  struct L {
    const char* text;
    int want;
  } limits[] = {{"", 20},    {"abc", 20}, {"0", 20},    {"-5", 20},  {"1", 1},   {"7", 7},
                {"200", 200}, {"201", 200}, {"500", 200}, {"99999999999999999999", 200},
                {"-99999999999999999999", 20}, {"12x", 20}};
  for (const auto& l : limits) EXPECT_EQ(historyLimit(l.text), l.want) << l.text;
}

TEST(DisplayList, RegistersAndLists) {
  DisplayList d;
  int64_t now = 1'700'000'000;
  // The list reads its clock through this member, so the test can move time by changing now.
  d.now = [&] { return now; };
  EXPECT_EQ(d.List(), json::array());

  // The value is split at semicolons into name, version, hardware address and board; each part is
  // trimmed and further parts are ignored. "oled-128" is listed as "oled", whereas "OLED" in
  // capitals and a missing board are both listed as "waveshare".
  d.Saw(" Desk ; 1.4.2 ; AA:BB ; oled-128 ; extra ; more", "192.168.1.30");
  d.Saw("Strip", "192.168.1.31");
  d.Saw("Caps;1;CC:DD;OLED", "192.168.1.32");
  auto list = d.List();
  ASSERT_EQ(list.size(), 3u);
  // Sorted by name in byte order: capitals first.
  EXPECT_EQ(list[0]["name"], "Caps");
  EXPECT_EQ(list[0]["board"], "waveshare");
  EXPECT_EQ(list[1]["name"], "Desk");
  EXPECT_EQ(list[1]["version"], "1.4.2");
  EXPECT_EQ(list[1]["mac"], "AA:BB");
  EXPECT_EQ(list[1]["board"], "oled");
  EXPECT_EQ(list[2]["name"], "Strip");
  EXPECT_EQ(list[2]["version"], "");
  EXPECT_EQ(list[2]["mac"], "");
  EXPECT_EQ(list[2]["board"], "waveshare");
  EXPECT_EQ(encodeJSON(list[1]),
            R"({"board":"oled","ip":"192.168.1.30","mac":"AA:BB","name":"Desk","seen":1700000000,)"
            R"("status":"online","update":false,"version":"1.4.2"})");

  // Same hardware address under another name, and the same address without one: still one entry each.
  now += 5;
  // An entry is keyed by its hardware address if it sent one, else by its IP address. "AA:BB"
  // therefore keeps its entry while its IP moves from .30 to .40, and the display at .31 keeps its
  // entry under a new name.
  d.Saw("Desk 2;1.5;AA:BB;oled", "192.168.1.40");
  d.Saw("Strip renamed", "192.168.1.31");
  list = d.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["name"], "Desk 2");
  EXPECT_EQ(list[1]["ip"], "192.168.1.40");
  EXPECT_EQ(list[2]["name"], "Strip renamed");

  // 120 s unseen still counts as online, 121 s does not.
  const int64_t caps = now - 5;
  for (auto [age, want] : {std::pair<int64_t, const char*>{120, "online"}, {121, "offline"}}) {
    now = caps + age;
    list = d.List();
    EXPECT_EQ(list[0]["status"], want) << age;
    EXPECT_EQ(list[0]["seen"], caps);
  }
  // Listing never changes what is stored.
  now = caps;
  // With the clock turned back the display is online again, since the status is worked out from
  // the time at each listing.
  EXPECT_EQ(d.List()[0]["status"], "online");
}

// Answers requests in process through Routes::serve, without opening a socket. A test calls make
// first, since app and routes are empty until then, and afterwards feeds tracks to app and reads
// the answers through get, getJSON or request.
class RoutesTest : public ::testing::Test {
 protected:
  // The App goes before its data folder.
  void TearDown() override {
    // Routes is built on a reference to the App, so it has to go first.
    routes.reset();
    app.reset();
  }

  // Both sources are off unless the test asks for them. Files the App should find in its data
  // folder must be written to dir before this call, as the History test does.
  void make(bool roon = false, bool plex = false) {
    Config c = defaultConfig();
    c.dataDir = dir.string();
    c.set("roon.enabled", roon);
    c.set("plex.enabled", plex);
    c.Port = 8765;
    app = std::make_unique<App>(c, rt, makeSources(c, rt));
    routes = std::make_unique<Routes>(*app, rt.io);
  }

  // The default headers hold only a Host. A test that passes its own list replaces them, so its
  // request has no Host unless it adds one.
  HttpAnswer request(std::string method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {{"Host", "vantro.test:8765"}}) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    // An IPv4 address in the mapped form a dual-stack socket reports; the display list is expected
    // to show it as plain 192.168.1.30.
    r.peer = "::ffff:192.168.1.30";
    r.headers = std::move(headers);
    return routes->serve(r);
  }
  HttpAnswer get(std::string target) { return request("GET", std::move(target)); }
  // Checks the content type but not the status, so it also reads JSON refusals. A body that is not
  // JSON makes parse throw, which fails the test.
  json getJSON(std::string target) {
    HttpAnswer a = get(std::move(target));
    EXPECT_EQ(a.contentType, kJSONType);
    return json::parse(a.bytes());
  }

  static Track plexTrack(std::string state, std::string title = "T", std::string artist = "A") {
    Track t;
    t.Source = "plex";
    t.State = std::move(state);
    t.Title = std::move(title);
    t.Artist = std::move(artist);
    t.Zone = "Den";
    return t;
  }

  // Declared first, so it is destroyed last, after the App and Routes that were built on it.
  Runtime rt{1, 1};
  fixtures::TempDir tmp{"vantro-http-"};
  // Set from tmp, so it must stay declared after it.
  const std::filesystem::path dir = tmp.path();
  std::unique_ptr<App> app;
  std::unique_ptr<Routes> routes;
};

// Anyone on the network can send the header: the list keeps the displays seen
// most recently, and what it keeps of each field is bounded.
TEST(DisplayList, KeepsTheMostRecentlySeenAndCutsLongFields) {
  DisplayList d;
  // The clock stands still, so the order of eviction cannot come from timestamps and must follow
  // the order of the calls.
  d.now = [] { return int64_t{1'700'000'000}; };
  auto mac = [](size_t i) { return "MAC-" + std::to_string(i); };
  // Fills the list to its limit. The newcomers below use numbers from 1000 up, which are new
  // addresses only while the limit is at most 1000.
  for (size_t i = 0; i < DisplayList::kMaxEntries; ++i) d.Saw("D" + std::to_string(i) + ";1;" + mac(i), "10.0.0.1");
  d.Saw("D0 again;1;" + mac(0), "10.0.0.1");  // seen again: now the most recent
  for (size_t i = 0; i < 10; ++i) d.Saw("New;1;" + mac(1000 + i), "10.0.0.2");

  std::set<std::string> macs;
  for (const auto& e : d.List()) macs.insert(e["mac"].get<std::string>());
  EXPECT_EQ(macs.size(), DisplayList::kMaxEntries);
  EXPECT_TRUE(macs.count(mac(0))) << "refreshed entry was evicted";
  // Ten newcomers push out the ten entries seen longest ago. After the refresh of 0 those are 1 to
  // 10, so 11 is the oldest one left.
  for (size_t i = 1; i <= 10; ++i) EXPECT_FALSE(macs.count(mac(i))) << mac(i) << " should have made room";
  EXPECT_TRUE(macs.count(mac(11)));
  EXPECT_TRUE(macs.count(mac(1009)));

  // Fields are cut, never inside a UTF-8 sequence; the key is the cut address.
  DisplayList e;
  const std::string longName(60'000, 'n');
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "\xc3\xa9";  // 80 bytes of two-byte letters
  e.Saw(longName + ";" + accented + ";" + std::string(5000, 'm') + ";oled" + std::string(5000, 'x'), "10.0.0.3");
  // 5000 and 6000 letters are cut to the same key, so this call updates the first entry, and the
  // version and IP are taken from it.
  e.Saw(longName + ";2;" + std::string(6000, 'm') + ";oled", "10.0.0.4");  // same cut address: same display
  const auto list = e.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], std::string(DisplayList::kMaxFieldBytes, 'n'));
  EXPECT_EQ(list[0]["version"], "2");
  EXPECT_EQ(list[0]["mac"], std::string(DisplayList::kMaxFieldBytes, 'm'));
  EXPECT_EQ(list[0]["board"], "oled");
  // Without a hardware address the display is keyed by its IP, so it gets an entry of its own,
  // found below by that address.
  e.Saw(accented, "10.0.0.5");
  bool found = false;
  for (const auto& x : e.List()) {
    if (x["ip"] != "10.0.0.5") continue;
    found = true;
    std::string want;
    // Each letter takes two bytes, so half the limit is the number of whole letters that fit.
    for (size_t i = 0; i < DisplayList::kMaxFieldBytes / 2; ++i) want += "\xc3\xa9";
    EXPECT_EQ(x["name"], want);
  }
  EXPECT_TRUE(found);
  // A stray continuation byte is a character of its own: the cut does not
  // back up over a run of them as over the rest of a sequence.
  e.Saw(std::string(63, 'n') + std::string(10, '\x80'), "10.0.0.6");
  found = false;
  for (const auto& x : e.List()) {
    if (x["ip"] != "10.0.0.6") continue;
    found = true;
    // The 63 letters and one stray byte fill the 64 bytes allowed. Backing up over the whole run
    // would have left only the letters.
    EXPECT_EQ(x["name"], std::string(63, 'n') + '\x80');
  }
  EXPECT_TRUE(found);
}

// A flood of made-up displays from one address makes room among that
// address's own entries: displays of other addresses stay, and so does a
// display whose stream is open, listed online however long since it was seen.
TEST(DisplayList, AFloodDisplacesOnlyItsOwnAndNeverAnOpenStream) {
  // Each row floods the list from another address: a stranger's, that of the streaming "Hall", and
  // that of the polling "Desk". A quiet display is lost only when the flood shares its address,
  // and "Hall" only after its stream has ended.
  struct Case {
    const char* floodFrom;
    bool deskKept;              // the poller at 10.0.0.2
    bool hallKeptAfterClose;    // the streaming display at 10.0.0.1, once its stream ends
  } cases[] = {
      {"10.0.0.66", true, true},
      {"10.0.0.1", true, false},
      {"10.0.0.2", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.floodFrom);
    DisplayList d;
    int64_t now = 1'700'000'000;
    d.now = [&] { return now; };
    // Held through a pointer so that reset below can end the stream at a chosen moment.
    auto hall = std::make_unique<DisplayList::Hold>(d.Connected("Hall;1;HA:LL", "10.0.0.1"));
    d.Saw("Desk;1;DE:SK", "10.0.0.2");
    // Counts on over both floods, so each made-up display has a hardware address not used before.
    size_t fakes = 0;
    auto flood = [&](size_t n) {
      for (size_t i = 0; i < n; ++i) d.Saw("Fake;1;F-" + std::to_string(fakes++), c.floodFrom);
    };
    // Maps each listed hardware address to its status, so one call answers both who is kept and
    // who is online.
    auto macs = [&] {
      std::map<std::string, std::string> out;
      for (const auto& e : d.List()) out[e["mac"].get<std::string>()] = e["status"].get<std::string>();
      return out;
    };
    // Three times the limit, so the flood has to evict its own earlier entries as well.
    flood(3 * DisplayList::kMaxEntries);
    auto m = macs();
    EXPECT_EQ(m.size(), DisplayList::kMaxEntries);
    EXPECT_TRUE(m.count("HA:LL"));
    EXPECT_EQ(m.count("DE:SK") == 1, c.deskKept);
    EXPECT_TRUE(m.count("F-" + std::to_string(fakes - 1))) << "the newest registration makes room";

    // One second past the 120 s limit: "Desk" goes offline, while "Hall", last seen just as long
    // ago, is online through its open stream alone.
    now += 121;
    m = macs();
    EXPECT_EQ(m["HA:LL"], "online");
    if (c.deskKept) {
      EXPECT_EQ(m["DE:SK"], "offline");
    }

    hall.reset();
    // Closing the stream does not count as being seen, so the old time applies again at once.
    EXPECT_EQ(macs()["HA:LL"], "offline");
    // "Hall" is now an ordinary entry, so a flood from its own address pushes it out, while floods
    // from the other two addresses leave it.
    flood(DisplayList::kMaxEntries);
    EXPECT_EQ(macs().count("HA:LL") == 1, c.hallKeptAfterClose);
  }
}

// A list full of open streams keeps them all and turns newcomers away; a hold
// may end after its list.
TEST(DisplayList, OpenStreamsAreNeverEvicted) {
  // On the heap, so that the list can be destroyed before the holds at the end of the test.
  auto d = std::make_unique<DisplayList>();
  std::vector<DisplayList::Hold> holds;
  // The streams are spread over four addresses, so the list is full of held entries without one
  // address owning them all.
  for (size_t i = 0; i < DisplayList::kMaxEntries; ++i)
    holds.push_back(d->Connected("S;1;S-" + std::to_string(i), "10.0.1." + std::to_string(i % 4)));
  // There is no entry that may be evicted, so the newcomer is not listed, even though it comes
  // from an address with no entries yet.
  d->Saw("New;1;NEW", "10.0.2.1");
  auto list = d->List();
  EXPECT_EQ(list.size(), DisplayList::kMaxEntries);
  for (const auto& e : list) EXPECT_NE(e["mac"], "NEW");

  // Two streams of one display: it stays held until both end.
  DisplayList::Hold second = d->Connected("S;1;S-0", "10.0.1.0");
  // Ends the first of the two "S-0" streams. erase moves the later holds down by assignment, so
  // this also relies on an assigned-to hold letting go of its old stream.
  holds.erase(holds.begin());
  d->Saw("New;1;NEW", "10.0.2.1");
  EXPECT_EQ(d->List().size(), DisplayList::kMaxEntries);
  bool found = false;
  for (const auto& e : d->List()) found |= e["mac"] == "S-0";
  EXPECT_TRUE(found);
  // Assigning an empty hold ends the last "S-0" stream. That leaves one entry without a stream,
  // which the next newcomer can replace.
  second = DisplayList::Hold{};
  d->Saw("New;1;NEW", "10.0.2.1");
  found = false;
  for (const auto& e : d->List()) found |= e["mac"] == "NEW";
  EXPECT_TRUE(found) << "an ended stream makes room";

  d.reset();
  // These holds end after their list is gone, so letting go must not reach into it.
  holds.clear();
}

TEST_F(RoutesTest, FixedRefusals) {
  make();
  // The rows also fix the order of the checks: an unknown source is reported even for a path that
  // does not exist. Paths and methods are case-sensitive, so "/NOW" is 404 and "get" is 405. One
  // trailing slash is accepted on some paths such as "/settings/", but not on "/now/", and
  // "/settings//" does not reach the settings API.
  struct Case {
    const char *method, *target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/NOW", 404, R"({"error":"not found"})"},
      {"GET", "/now/", 404, R"({"error":"not found"})"},
      {"GET", "/nowhere", 404, R"({"error":"not found"})"},
      {"GET", "/now?source=none", 404, R"({"error":"unknown source, use roon or plex"})"},
      {"GET", "/settings?source=xyz", 404, R"({"error":"unknown source, use roon or plex"})"},
      {"GET", "/nowhere?source=xyz", 404, R"({"error":"unknown source, use roon or plex"})"},
      {"GET", "/artwork?id=", 404, R"({"error":"no artwork"})"},
      {"GET", "/artwork.jpg", 404, R"({"error":"no artwork"})"},
      {"PUT", "/now", 405, R"({"error":"method not allowed"})"},
      {"OPTIONS", "/now", 405, R"({"error":"method not allowed"})"},
      {"POST", "/now", 405, R"({"error":"method not allowed"})"},
      {"POST", "/settings//", 405, R"({"error":"method not allowed"})"},
      {"get", "/now", 405, R"({"error":"method not allowed"})"},
      {"DELETE", "/settings", 405, R"({"error":"method not allowed"})"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = request(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.bytes(), c.body) << c.method << " " << c.target;
    EXPECT_EQ(a.contentType, kJSONType) << c.method << " " << c.target;
  }
}

TEST_F(RoutesTest, PostToTheSettingsPathGoesToTheSettingsAPI) {
  make();
  for (const char* target : {"/settings", "/settings/", "/settings?x=1"}) {
    HttpAnswer a = request("POST", target);
    EXPECT_NE(a.status, 405) << target;
    EXPECT_EQ(a.contentType, kJSONType);
    // An empty request given straight to postSettings serves as the expected body, so the test
    // does not depend on the wording of the refusal.
    EXPECT_EQ(a.bytes(), postSettings(*app, HttpRequest{}).second);
  }
}

TEST_F(RoutesTest, FeedAndSourceSelection) {
  // Plex is the only source on, so a request that names no source is answered from it.
  make(false, true);
  app->update(plexTrack("playing", "Mot\u00f6rhead"));

  auto doc = getJSON("/now");
  EXPECT_EQ(doc["source"], "plex");
  EXPECT_EQ(doc["title"], "Mot\u00f6rhead");
  EXPECT_EQ(getJSON("/")["source"], "plex");
  EXPECT_EQ(getJSON("/now.json")["source"], "plex");
  EXPECT_EQ(getJSON("/n%6Fw")["source"], "plex");
  EXPECT_EQ(getJSON("/now?ascii=YES")["title"], "Motorhead");
  EXPECT_EQ(getJSON("/now?ascii=true")["title"], "Motorhead");
  EXPECT_EQ(getJSON("/now?ascii=1")["title"], "Motorhead");
  EXPECT_EQ(getJSON("/now?ascii=on")["title"], "Mot\u00f6rhead");

  // Source names match in any case. A known source that is turned off gives a normal document with
  // the state "not_running", not the 404 of an unknown name.
  doc = getJSON("/now?source=ROON");
  EXPECT_EQ(doc["source"], "roon");
  EXPECT_EQ(doc["state"], "not_running");

  // "music" and "spotify" are known names this server cannot play, so each is answered with its
  // own message instead of a 404.
  doc = getJSON("/now?source=music");
  EXPECT_EQ(doc["source"], "music");
  EXPECT_EQ(doc["state"], "not_running");
  EXPECT_EQ(doc["running"], false);
  EXPECT_EQ(doc["error"], "Apple Music is only available in Vantro for Mac");
  EXPECT_EQ(getJSON("/now?source=Spotify")["error"], "Spotify is only available in Vantro for Mac");

  // A zone overrides any source; with Roon off it names that.
  doc = getJSON("/now?source=plex&zone=Kitchen");
  EXPECT_EQ(doc["source"], "roon");
  EXPECT_EQ(doc["state"], "not_running");
  EXPECT_EQ(doc["error"], "Roon is turned off in Vantro");
}

// The text is "artist - title" while playing or paused. Otherwise it is empty but still status
// 200, so a client can show it without treating it as an error.
TEST_F(RoutesTest, TextFollowsTheState) {
  make(false, true);
  struct Case {
    const char *state, *query, *want;
  } cases[] = {
      {"playing", "", "Mot\u00f6rhead - T"},
      {"paused", "", "Mot\u00f6rhead - T"},
      {"playing", "?ascii=1", "Motorhead - T"},
      {"stopped", "", ""},
      {"not_running", "", ""},
  };
  for (const auto& c : cases) {
    app->update(plexTrack(c.state, "T", "Mot\u00f6rhead"));
    HttpAnswer a = get(std::string("/text") + c.query);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, kTextType);
    EXPECT_EQ(a.bytes(), c.want) << c.state;
  }
}

// A zone or a named source decides the target before what is playing does: with Plex playing,
// "zone=Kitchen" still goes to Roon and fails because Roon is off. Refused commands are answered
// with 400 and a message.
TEST_F(RoutesTest, ControlTargets) {
  make(false, true);
  struct Case {
    const char* target;
    bool plexPlaying;
    const char* body;
  } cases[] = {
      {"/control?action=play", false, R"({"error":"Nothing to control","ok":false})"},
      {"/control?action=play", true, R"({"error":"Plex can't be controlled from Vantro yet","ok":false})"},
      {"/control?action=play&source=music", true,
       R"({"error":"Apple Music is only available in Vantro for Mac","ok":false})"},
      {"/control?action=play&source=spotify", false,
       R"({"error":"Spotify is only available in Vantro for Mac","ok":false})"},
      {"/control?action=volume&value=10&zone=Kitchen", true, R"({"error":"Roon is turned off in Vantro","ok":false})"},
      {"/control?action=play&source=roon", true, R"({"error":"Roon is turned off in Vantro","ok":false})"},
  };
  for (const auto& c : cases) {
    // All rows share one App, so each sets or clears the Plex track to undo what the row before it
    // left.
    if (c.plexPlaying) app->update(plexTrack("playing"));
    else app->forget("plex");
    HttpAnswer a = get(c.target);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.bytes(), c.body) << c.target;
  }
}

TEST_F(RoutesTest, ControlGoesToRoonWhenOn) {
  make(true, false);
  // The client is not connected, so the command cannot succeed; its message is passed on.
  auto doc = getJSON("/control?action=PLAY&zone=Kitchen");
  EXPECT_EQ(doc["ok"], false);
  EXPECT_TRUE(doc["error"].is_string());
  // Only the "turned off" message is ruled out. That shows the command reached the client without
  // pinning the client's own wording.
  EXPECT_NE(doc["error"], "Roon is turned off in Vantro");
}

TEST_F(RoutesTest, ListsWithNoSourceOn) {
  make();
  // "Auto" is listed even with no source on; its empty id, source and zone mean that nothing in
  // particular is chosen.
  EXPECT_EQ(get("/zones").bytes(), R"({"targets":[{"id":"","label":"Auto","source":"","zone":""}]})");
  EXPECT_EQ(get("/sources").bytes(), "{}");
  EXPECT_EQ(get("/displays").bytes(),
            R"({"check":"Firmware updates are not offered by Vantro Server yet","displays":[],)"
            R"("firmware":null,"firmware_oled":null})");
  auto health = getJSON("/health");
  EXPECT_EQ(health["app"], "Vantro Server");
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["plex"], "Off");
  EXPECT_EQ(health["sources"], json::array());
  // The version is pinned here, so raising the program's version means changing this line too.
  EXPECT_EQ(health["version"], "1.2.4");
  EXPECT_EQ(health["platform"], platformName());
  EXPECT_TRUE(health["roon"].is_string());
}

TEST_F(RoutesTest, ListsWithPlexOn) {
  make(false, true);
  Track t = newTrack("plex");
  // An error set on a fresh track leaves its state at "not_running", which "/zones" shows, while
  // "/health" shows the message itself.
  t.setError("Plex is not reachable");
  app->update(t);
  EXPECT_EQ(get("/zones").bytes(), R"({"targets":[{"id":"","label":"Auto","source":"","zone":""},)"
                                   R"({"id":"plex","label":"Plex","source":"plex","state":"not_running","zone":""}]})");
  EXPECT_EQ(getJSON("/health")["plex"], "Plex is not reachable");
  EXPECT_EQ(getJSON("/health")["sources"], json({"plex"}));
  app->update(plexTrack("paused"));
  // Once a track without an error arrives, "/health" reports its state instead of the message.
  EXPECT_EQ(getJSON("/health")["plex"], "paused");

  auto sources = getJSON("/sources?zone=Kitchen");  // a zone plays no part here
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources["plex"]["state"], "paused");
  // Pins the number of members in a source's document, so adding or removing a field has to be
  // matched here.
  EXPECT_EQ(sources["plex"].size(), 30u);
}

TEST_F(RoutesTest, Pages) {
  make();
  struct Case {
    const char *target, *page;
  } cases[] = {{"/display", "display.html"},   {"/display/", "display.html"},  {"/display.html", "display.html"},
               {"/settings", "settings.html"}, {"/settings/", "settings.html"}};
  for (const auto& c : cases) {
    HttpAnswer a = get(c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.contentType, kHTMLType) << c.target;
    EXPECT_EQ(a.bytes().data(), page(c.page).data()) << c.target;  // served in place, not copied
    EXPECT_EQ(a.bytes().size(), page(c.page).size()) << c.target;
  }
  HttpAnswer s = get("/settings.json");
  EXPECT_EQ(s.contentType, kJSONType);
  // The same text settingsJSON gives for this App, so the route adds nothing of its own.
  EXPECT_EQ(s.bytes(), settingsJSON(*app));
}

TEST_F(RoutesTest, History) {
  json list = json::array();
  // Even items are Roon in "Kitchen" and odd ones Plex in "Den", 125 of each, so the counts below
  // tell the filters apart.
  for (int i = 0; i < 250; ++i)
    list.push_back({{"title", std::to_string(i)}, {"artist", "A<"}, {"album", "B"}, {"source", i % 2 ? "plex" : "roon"},
                    {"zone", i % 2 ? "Den" : "Kitchen"}, {"played_at", "2024-05-01T18:04:09Z"}});
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before make builds the App.
  std::ofstream(dir / "history.json") << list.dump();
  make();

  // Filters apply before the limit: "source=roon&limit=500" finds 125, under the cap of 200. Zones
  // match in any case but sources do not, so "source=Roon" finds nothing. The last row is empty
  // because the "Den" items are Plex ones.
  struct Case {
    const char* query;
    size_t want;
  } cases[] = {
      {"", 20},          {"?limit=0", 20},     {"?limit=abc", 20},  {"?limit=-3", 20},
      {"?limit=5", 5},   {"?limit=500", 200},  {"?limit=99999999999999999999", 200},
      {"?source=Roon", 0}, {"?source=roon&limit=500", 125}, {"?zone=kitchen&limit=3", 3},
      {"?zone=DEN&source=roon", 0},
  };
  for (const auto& c : cases) {
    auto doc = getJSON(std::string("/history") + c.query);
    EXPECT_EQ(doc["items"].size(), c.want) << c.query;
  }
  const std::string one(get("/history?limit=1").bytes());
  // Compared as text because the member order matters: title comes first, not the sorted order
  // that encodeJSON gives.
  EXPECT_EQ(one, R"({"items":[{"title":"0","artist":"A<","album":"B","source":"roon","zone":"Kitchen",)"
                 R"("played_at":"2024-05-01T18:04:09Z"}]})");
}

TEST_F(RoutesTest, DisplaysRegisterBeforeTheMethodIsLooked) {
  make();
  // PUT is refused with 405, yet both headers register a display, and header names match in any
  // case. "Desk" is keyed by its hardware address and "Strip" by its IP, so one peer gives two
  // entries.
  request("PUT", "/now", {{"x-vantro-display", "Desk;1.0;AA:BB;oled"}, {"X-Vantro-Device", "Strip"}});
  request("GET", "/now", {{"X-Vantro-Display", ""}});  // an empty value registers nothing
  auto list = getJSON("/displays")["displays"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Desk");
  EXPECT_EQ(list[0]["ip"], "192.168.1.30");
  EXPECT_EQ(list[1]["name"], "Strip");
  EXPECT_EQ(list[1]["ip"], "192.168.1.30");
  EXPECT_EQ(list[1]["board"], "waveshare");
}

}  // namespace
}  // namespace vantro
