/*
 * Exercises the Plex source in layers: the pure functions that form addresses and parse a session
 * list, then the position smoothing, then whole polls through Fetch against a test HTTP server.
 * The parsing tests build a JSON answer with session and answer, change single members and hand
 * the text to plexParse. The smoothing tests give PlexSource a FakeClock, so elapsed time is exact
 * and nothing sleeps. The polling tests run Fetch on a Boost thread pool and collect its callbacks
 * in Reports. Because a Fetch made while a poll is in flight is dropped without a report, tests
 * that poll repeatedly call drain in between.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "sources/plex/plex_source.h"
#include "support/http_fixture.h"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// ---- the sessions address ---------------------------------------------------

TEST(PlexSessionsURL, FormsTheAddress) {
  // The port depends on the scheme: with http or no scheme a missing port becomes 32400, while
  // https without a port gets none and so means 443. A port that is given stays, and path, query,
  // blanks and trailing slashes go. So "plexbox" gives port 32400, "plexbox:32401" keeps its own,
  // and the scheme is recognised in any case.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.168.1.20", "http://192.168.1.20:32400/status/sessions"},
      {"  http://192.168.1.20:32400///  ", "http://192.168.1.20:32400/status/sessions"},
      {"https://192.168.1.20", "https://192.168.1.20/status/sessions"},
      {"https://plex.example:8443/", "https://plex.example:8443/status/sessions"},
      {"plexbox:32401", "http://plexbox:32401/status/sessions"},
      {"http://plexbox/some/path?X-Plex-Token=secret", "http://plexbox:32400/status/sessions"},
      {"\tplexbox\n", "http://plexbox:32400/status/sessions"},
      {"[::1]", "http://[::1]:32400/status/sessions"},
      {"HTTP://plexbox", "http://plexbox:32400/status/sessions"},
      {"Http://plexbox/", "http://plexbox:32400/status/sessions"},
      {"HTTPS://plexbox", "https://plexbox/status/sessions"},
  };
  for (const auto& c : cases) {
    PlexAddress a = plexSessionsURL(c.in);
    EXPECT_EQ(a.error, "") << c.in;
    EXPECT_EQ(a.url, c.want) << c.in;
  }
}

TEST(PlexSessionsURL, RefusesAddressesWithoutHost) {
  // Each input lacks a usable host: a port or a user name with nothing between, blanks only, a
  // space inside the name, or an IPv6 bracket that is never closed.
  for (const char* in : {"http://:32400", "", "   ", "///", "http://user@:80", "http://exa mple", "http://[::1"}) {
    PlexAddress a = plexSessionsURL(in);
    // This is the lower-case text of the function itself; users of Fetch get the same sentence
    // with a capital, as the settings test further down expects. The url must be empty too, so
    // that nobody can use half an address.
    EXPECT_EQ(a.error, "invalid Plex server address") << '"' << in << '"';
    EXPECT_EQ(a.url, "") << in;
  }
}

TEST(SamePlexServer, ComparesHostAndPort) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20", true},
      {"192.168.1.20", "http://192.168.1.20:32400/", true},
      {" plexbox ", "HTTP://PlexBox:32400", true},
      {"https://plexbox", "https://plexbox:443", true},
      {"http://plexbox:32400", "https://plexbox:32400", true},  // the same host and port, now over TLS
      {"192.168.1.20", "192.168.1.21", false},
      {"192.168.1.20", "192.168.1.20:32401", false},
      {"plexbox", "https://plexbox", false},  // port 32400 against 443
      {"plexbox", "plexbox.attacker.example", false},
      {"192.168.1.20", "", false},
      {"", "", true},
      {"http://:32400", "http://:32400", true},  // no address either way: the same text
      {"http://:32400", "http://:32401", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(samePlexServer(c.a, c.b), c.same) << '"' << c.a << "\" \"" << c.b << '"';
    // Swapping the arguments must not change the answer, so every pair is tried both ways.
    EXPECT_EQ(samePlexServer(c.b, c.a), c.same) << '"' << c.b << "\" \"" << c.a << '"';
  }
}

TEST(PlexArtworkURL, ReplacesPathAndQuery) {
  // The base is a sessions address as plexSessionsURL forms it. Its own path has to be replaced,
  // not extended, or the cover would be looked for below /status/sessions.
  const std::string base = "http://192.168.1.20:32400/status/sessions";
  EXPECT_EQ(plexArtworkURL(base, "/library/metadata/5/thumb/6?x=1"),
            "http://192.168.1.20:32400/library/metadata/5/thumb/6?x=1");
  EXPECT_EQ(plexArtworkURL(base, "/library/metadata/5/thumb/6"), "http://192.168.1.20:32400/library/metadata/5/thumb/6");
  // An empty query leaves no question mark behind.
  EXPECT_EQ(plexArtworkURL(base, "/a?"), "http://192.168.1.20:32400/a");
  // Whatever a server puts in a thumb, the cover is fetched from the same host.
  EXPECT_EQ(plexArtworkURL(base, "//elsewhere.example/x").rfind("http://192.168.1.20:32400/", 0), 0u);
  // A space becomes %20, and a percent sign that does not start a valid escape is escaped itself,
  // so "%zz" turns into "%25zz" and the result is always a well-formed path.
  EXPECT_EQ(plexArtworkURL(base, "/a b%zz"), "http://192.168.1.20:32400/a%20b%25zz");
}

// ---- parsing ----------------------------------------------------------------

json session(std::string title, std::string state, json extra = json::object()) {
  // Times are in milliseconds, as the parser expects them: 215000 becomes a Duration of 215 s and
  // 61500 a Position of 61.5 s. The Player carries the four texts that the filter test searches:
  // title, product, device and platform.
  json s = {
      {"type", "track"},
      {"title", title},
      {"grandparentTitle", "The Band"},
      {"parentTitle", "The Album"},
      {"ratingKey", "1001"},
      {"duration", 215000},
      {"viewOffset", 61500},
      {"Player", {{"title", "Living Room"}, {"state", state}, {"product", "Plexamp"}, {"device", "iPhone"},
                  {"platform", "iOS"}}},
  };
  // Members are replaced whole, not merged. A test that passes its own Player therefore loses the
  // default device, product and platform unless it repeats them.
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

std::string answer(std::vector<json> sessions) {
  return json{{"MediaContainer", {{"size", sessions.size()}, {"Metadata", sessions}}}}.dump();
}

TEST(PlexParse, FillsEveryField) {
  // The values make each fallback visible: originalTitle wins over grandparentTitle for the
  // artist, a parentYear of 0 gives way to year, an empty thumb gives way to parentThumb before
  // grandparentThumb, and the first of two genres is taken. The disc number comes as text and must
  // still read as 2.
  json s = session("Song", "playing",
                   {{"originalTitle", "Guest Singer"},
                    {"Genre", json::array({{{"tag", "Jazz"}}, {{"tag", "Pop"}}})},
                    {"parentYear", 0},
                    {"year", 1999},
                    {"index", 3},
                    {"parentIndex", "2"},
                    {"thumb", ""},
                    {"parentThumb", "/library/metadata/5/thumb/6?x=1"},
                    {"grandparentThumb", "/library/metadata/4/thumb/1"}});
  Track t = plexParse(answer({s}), "");
  EXPECT_EQ(t.Source, "plex");
  EXPECT_EQ(t.State, "playing");
  EXPECT_EQ(t.Title, "Song");
  EXPECT_EQ(t.Artist, "Guest Singer");
  EXPECT_EQ(t.AlbumArtist, "The Band");
  EXPECT_EQ(t.Album, "The Album");
  EXPECT_EQ(t.Genre, "Jazz");
  EXPECT_EQ(t.Year, 1999);
  EXPECT_DOUBLE_EQ(t.Duration, 215.0);
  EXPECT_DOUBLE_EQ(t.Position, 61.5);
  EXPECT_EQ(t.ID, "1001");
  EXPECT_EQ(t.Zone, "Living Room");
  EXPECT_EQ(t.TrackNumber, 3);
  EXPECT_EQ(t.DiscNumber, 2);
  // The key keeps the query of the thumb, so a cover whose query changes gets a new key.
  EXPECT_EQ(t.ArtworkKey, "plex:/library/metadata/5/thumb/6?x=1");
  EXPECT_EQ(t.ArtworkURL, "");  // formed by Fetch, which knows the server
  EXPECT_FALSE(t.Error);
  // Nothing in the session supplies these, so they must stay unset and not turn into a zero.
  EXPECT_EQ(t.Artists, "");
  EXPECT_FALSE(t.Volume);
  EXPECT_FALSE(t.QueueRemaining);
}

TEST(PlexParse, ReadsValuesOfAnyType) {
  // Every case lays its extra members over the same playing session and checks only what they
  // change. An extra of {} is a null value without items, so that session stays as it is.
  const struct {
    const char* name;
    json extra;
    std::function<void(const Track&)> check;
  } cases[] = {
      {"artist falls back to the album artist", {{"originalTitle", ""}},
       [](const Track& t) { EXPECT_EQ(t.Artist, "The Band"); }},
      {"a non-text originalTitle reads as empty", {{"originalTitle", 5}},
       [](const Track& t) { EXPECT_EQ(t.Artist, "The Band"); }},
      {"no year at all", {}, [](const Track& t) { EXPECT_FALSE(t.Year); }},
      {"parentYear wins", {{"parentYear", 2001}, {"year", 1999}}, [](const Track& t) { EXPECT_EQ(t.Year, 2001); }},
      {"negative year is no year", {{"year", -5}}, [](const Track& t) { EXPECT_FALSE(t.Year); }},
      {"year with a fraction", {{"year", 1999.9}}, [](const Track& t) { EXPECT_EQ(t.Year, 1999); }},
      {"numbers inside strings", {{"duration", " 215000ms"}, {"viewOffset", "6.15e4"}, {"index", "+7"}},
       [](const Track& t) {
         // Leading blanks, a plus sign, an exponent and trailing letters are all tolerated: "
         // 215000ms" reads as 215000 and "6.15e4" as 61500, and both are then divided by 1000.
         EXPECT_DOUBLE_EQ(t.Duration, 215.0);
         EXPECT_DOUBLE_EQ(t.Position, 61.5);
         EXPECT_EQ(t.TrackNumber, 7);
       }},
      {"strings that hold no number", {{"duration", "abc"}, {"viewOffset", "0x20"}, {"index", "nan"}, {"parentIndex", "inf"}},
       [](const Track& t) {
         // The C function strtod would read "0x20" as 32 and accept "nan" and "inf". Only plain
         // decimal notation may count here, so all four end as 0.
         EXPECT_EQ(t.Duration, 0);
         EXPECT_EQ(t.Position, 0);
         EXPECT_EQ(t.TrackNumber, 0);
         EXPECT_EQ(t.DiscNumber, 0);
       }},
      {"objects and lists read as 0", {{"duration", json::object()}, {"viewOffset", json::array({1})}, {"index", true}},
       [](const Track& t) {
         // A list is not unwrapped to its first element, and true does not count as 1.
         EXPECT_EQ(t.Duration, 0);
         EXPECT_EQ(t.Position, 0);
         EXPECT_EQ(t.TrackNumber, 0);
       }},
      {"huge numbers do not overflow", {{"index", 1e300}, {"year", "1e999"}},
       [](const Track& t) {
         // Converting a double to an integer that cannot hold it is undefined in C++, so the range
         // has to be checked before the cast. 1e300 is a finite double but far too large, and
         // 1e999 does not even fit a double.
         EXPECT_EQ(t.TrackNumber, 0);
         EXPECT_FALSE(t.Year);
       }},
      {"id from key when ratingKey is not text", {{"ratingKey", 77}, {"key", "/library/metadata/77"}},
       [](const Track& t) { EXPECT_EQ(t.ID, "/library/metadata/77"); }},
      {"thumb without a slash is passed over", {{"thumb", "http://x/y"}, {"grandparentThumb", "/g"}},
       [](const Track& t) { EXPECT_EQ(t.ArtworkKey, "plex:/g"); }},
      {"no usable thumb", {{"thumb", "x"}, {"parentThumb", 5}}, [](const Track& t) { EXPECT_EQ(t.ArtworkKey, ""); }},
      {"genre list of texts", {{"Genre", json::array({"Jazz"})}}, [](const Track& t) { EXPECT_EQ(t.Genre, ""); }},
      {"genre as object", {{"Genre", {{"tag", "Jazz"}}}}, [](const Track& t) { EXPECT_EQ(t.Genre, ""); }},
      {"player not an object", {{"Player", "Living Room"}},
       [](const Track& t) {
         // Without a Player object there is no state to read, so the session is chosen only for
         // being the first and is reported as stopped.
         EXPECT_EQ(t.Zone, "");
         EXPECT_EQ(t.State, "stopped");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(plexParse(answer({session("Song", "playing", c.extra)}), ""));
  }
}

TEST(PlexParse, ChoosesOneSession) {
  // Only the type differs from a music session. The title is filled and the state is playing, so
  // an empty Title in the result proves that video was passed over.
  json film = session("Film", "playing", {{"type", "movie"}});
  json episode = session("Episode", "playing", {{"type", "episode"}});
  // Playing and buffering rank first, then paused, then everything else, and within a rank the
  // earlier session wins. With "idle" before "paused" the second is taken; with "idle" before an
  // empty state the first is, keeping its title while its state becomes "stopped".
  const struct {
    const char* name;
    std::vector<json> sessions;
    const char* title;
    const char* state;
  } cases[] = {
      {"buffering beats paused", {session("A", "paused"), session("B", "buffering")}, "B", "playing"},
      {"playing first of several", {session("A", "stopped"), session("B", "playing"), session("C", "playing")}, "B", "playing"},
      {"paused beats other states", {session("A", "idle"), session("B", "paused")}, "B", "paused"},
      {"else the first, stopped but filled", {session("A", "idle"), session("B", "")}, "A", "stopped"},
      {"only films and episodes", {film, episode}, "", "stopped"},
      {"music after video", {film, session("M", "paused")}, "M", "paused"},
      {"no sessions", {}, "", "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track t = plexParse(answer(c.sessions), "");
    EXPECT_EQ(t.Title, c.title);
    EXPECT_EQ(t.State, c.state);
    // Having nothing to play is a normal answer, so even an empty list sets no error.
    EXPECT_FALSE(t.Error);
  }
}

TEST(PlexParse, FiltersByPlayer) {
  // This session comes first and is playing, so it wins whenever the filter lets it through.
  // "Living song" is only paused and can win only if the filter is applied before the ranking.
  json kitchen = session("Kitchen song", "playing",
                         {{"Player", {{"title", "Kitchen"}, {"state", "playing"}, {"product", "Plex Web"},
                                      {"device", "Chrome"}, {"platform", "Linux"}}}});
  json living = session("Living song", "paused");
  // Two things are special here: the Player has no product, device or platform, and the filter
  // "KÜCHE" matches only if case is folded beyond ASCII, since Ü and ü differ in their UTF-8
  // bytes.
  json küche = session("Küche song", "playing",
                       {{"Player", {{"title", "Küche"}, {"state", "playing"}}}});
  // The filter is trimmed, ignores case and may be just part of a text, so "  LIVING " finds
  // "Living Room". A blank filter lets every player through, whereas one that matches nothing
  // gives an empty track and never falls back to another player.
  const struct {
    const char* filter;
    const char* title;
  } cases[] = {
      {"", "Kitchen song"},          {"   ", "Kitchen song"},   {"  LIVING ", "Living song"},
      {"living room", "Living song"}, {"iphone", "Living song"}, {"plexamp", "Living song"},
      {"ios", "Living song"},        {"linux", "Kitchen song"},  {"KÜCHE", "Küche song"},
      {"garage", ""},
  };
  for (const auto& c : cases) {
    Track t = plexParse(answer({kitchen, living, küche}), c.filter);
    EXPECT_EQ(t.Title, c.title) << '"' << c.filter << '"';
  }
}

TEST(PlexParse, ShapeOfTheAnswer) {
  // A missing or null Metadata counts as an empty list and a null entry is tolerated. Any other
  // entry that is not an object spoils the whole answer, even after a good track. In byte order
  // capitals come before small letters, so MEDIACONTAINER is preferred to mediacontainer when the
  // exact name is absent.
  const struct {
    std::string body;
    bool unexpected;
  } cases[] = {
      {R"({"MediaContainer":{"size":0}})", false},
      {R"({"MediaContainer":{"Metadata":null}})", false},
      {R"({"mediacontainer":{"metadata":[]}})", false},
      {R"({"MediaContainer":{"Metadata":[null]}})", false},
      {R"({})", true},
      {R"({"MediaContainer":null})", true},
      {R"({"MediaContainer":"x"})", true},
      {R"({"MediaContainer":{"Metadata":{}}})", true},
      {R"({"MediaContainer":{"Metadata":[1]}})", true},
      {R"([])", true},
      {R"(null)", true},
      {"<html>Plex</html>", true},
      {"", true},
      {R"({"MediaContainer":{"Metadata":[)", true},
      // Of members that differ only in case the exact name counts, else the first in byte order;
      // of repeated members the last.
      {R"({"mediacontainer":null,"MediaContainer":{"Metadata":[]}})", false},
      {R"({"mediacontainer":null,"MEDIACONTAINER":{}})", false},
      {R"({"MEDIACONTAINER":null,"mediacontainer":{}})", true},
      {R"({"MediaContainer":{"Metadata":[]},"MediaContainer":7})", true},
      {R"({"MediaContainer":{"Metadata":5,"metadata":[]}})", true},
      {R"({"MediaContainer":{"Metadata":5,"Metadata":[]}})", false},
      {R"({"MediaContainer":{"Metadata":[{"type":"track","title":"A"},7]}})", true},
      {R"({"MediaContainer":{"Metadata":[{"type":"track","title":"A"},[]]}})", true},
      {R"({"MediaContainer":{"Metadata":[]}} x)", true},
  };
  for (const auto& c : cases) {
    Track t = plexParse(c.body, "");
    // The state is "stopped" for good and bad answers alike, so only Error tells an idle server
    // from one that could not be understood.
    EXPECT_EQ(t.State, "stopped") << c.body;
    if (c.unexpected) {
      EXPECT_EQ(t.Error, "Unexpected answer from the Plex server") << c.body;
    } else {
      EXPECT_FALSE(t.Error) << c.body;
    }
  }
}

TEST(PlexParse, RepeatedMembersOfASessionTakeTheLast) {
  // The text is written by hand because a json object cannot hold the same member twice. Each
  // later member replaces the earlier one completely: the second Player brings the title, and the
  // last Genre wins with the last of its own two tags.
  const std::string body =
      R"({"MediaContainer":{"Metadata":[{"type":"track","title":"First","title":"Last","Player":{"state":"paused"},)"
      R"("Player":{"state":"playing","title":"Den"},"Genre":[{"tag":"Jazz"}],"Genre":[7,{"tag":"Pop"}],"Genre":[{"tag":"Soul","tag":"Funk"}]}]}})";
  // The filter is matched against the last Player too; the first one has no title that "den" could
  // match.
  Track t = plexParse(body, "den");
  EXPECT_FALSE(t.Error);
  EXPECT_EQ(t.Title, "Last");
  EXPECT_EQ(t.State, "playing");
  EXPECT_EQ(t.Zone, "Den");
  EXPECT_EQ(t.Genre, "Funk");
}

// An answer nested deeper than any real one is refused as it is read, so a
// hostile server cannot make the reader build millions of levels.
TEST(PlexParse, RefusesDeepNesting) {
  // Builds depth opening texts, the inner text and as many closing ones. The size is reserved
  // first because some cases run to several megabytes.
  const auto nested = [](size_t depth, std::string_view open, std::string_view close, std::string_view inner) {
    std::string s;
    s.reserve(depth * (open.size() + close.size()) + inner.size());
    for (size_t i = 0; i < depth; ++i) s.append(open);
    s.append(inner);
    for (size_t i = 0; i < depth; ++i) s.append(close);
    return s;
  };
  // Puts the value four levels down: the outer object, MediaContainer, the Metadata list and the
  // session. With 60 nested lists the depth is 64 and is accepted, with 61 it is 65 and refused.
  // The value sits in a member that no Track field comes from, so the limit holds for skipped
  // parts as well.
  const auto inSession = [](const std::string& value) {
    return R"({"MediaContainer":{"Metadata":[{"type":"track","title":"Song","Player":{"state":"playing"},"Media":)" +
           value + "}]}}";
  };
  const struct {
    const char* name;
    std::string body;
    bool refused;
  } cases[] = {
      {"a real answer's depth", inSession(nested(20, "[", "]", "1")), false},
      {"just inside the limit", inSession(nested(60, "[", "]", "1")), false},
      {"past the limit in a member never read", inSession(nested(61, "[", "]", "1")), true},
      {"lists, 8 MiB of them, never closed", std::string(size_t(8) << 20, '['), true},
      {"lists, closed", nested(size_t(1) << 20, "[", "]", ""), true},
      {"objects, a million deep", nested(size_t(1) << 20, R"({"a":)", "}", "1"), true},
      {"deep in MediaContainer", R"({"MediaContainer":)" + nested(100, R"({"Metadata":)", "}", "[]") + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track t = plexParse(c.body, "");
    EXPECT_EQ(t.State, c.refused ? "stopped" : "playing");
    if (c.refused) {
      EXPECT_EQ(t.Error, "Unexpected answer from the Plex server");
      // A refused answer must not leave a half-filled track, although the title stood in the text
      // before the nesting began.
      EXPECT_EQ(t.Title, "");
    } else {
      EXPECT_FALSE(t.Error);
      EXPECT_EQ(t.Title, "Song");
    }
  }
}

// Only the sessions that may be chosen are kept while the list is read; the
// choice is still the one a whole list gives.
TEST(PlexParse, ManySessions) {
  // The loop writes 400000 entries, about 12 MB, alternating an idle track with an empty object.
  // The paused track comes last and must still displace the idle one that led until then.
  std::string body = R"({"MediaContainer":{"Metadata":[)";
  for (int i = 0; i < 200000; ++i) body.append(R"({"type":"track","title":"idle","Player":{"state":"idle"}},{},)");
  body.append(R"({"type":"track","title":"Song","Player":{"state":"paused"}}]}})");
  Track t = plexParse(body, "");
  EXPECT_FALSE(t.Error);
  EXPECT_EQ(t.Title, "Song");
  EXPECT_EQ(t.State, "paused");
}

TEST(PlexParse, SurvivesInvalidUTF8) {
  // The bad byte is put in after answer has made the text, since dump throws on invalid UTF-8. The
  // X in the title is the only one in the body, so find hits the right place.
  std::string body = answer({session("Caf\xC3\xA9 X", "playing")});
  body.replace(body.find("X"), 1, "\xFF");
  Track t = plexParse(body, "");
  EXPECT_FALSE(t.Error);
  // The stray byte becomes U+FFFD, which is EF BF BD in UTF-8, while the valid é before it is left
  // untouched.
  EXPECT_EQ(t.Title, "Caf\xC3\xA9 \xEF\xBF\xBD");
}

// ---- smoothing --------------------------------------------------------------

struct FakeClock {
  // Time stands still until advance is called, so two readings without it are equal.
  std::chrono::steady_clock::time_point t{std::chrono::seconds(1000)};
  PlexSource::Clock fn() {
    // The function keeps a pointer to this clock. The clock therefore has to outlive the
    // PlexSource, which the tests ensure by declaring it first.
    return [this] { return t; };
  }
  // steady_clock counts in whole ticks, so seconds given as a double need an explicit cast.
  void advance(double s) { t += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)); }
};

// Makes a track as a poll would deliver it, without a server. The default duration of 300 s lies
// well above the positions used, so the cap does not interfere unless a test asks for it.
Track polled(std::string state, double pos, std::string id = "7", double duration = 300) {
  Track t = newTrack("plex");
  t.State = std::move(state);
  t.Position = pos;
  t.ID = std::move(id);
  t.Duration = duration;
  return t;
}

TEST(PlexSmoothing, FollowsTheTrack) {
  boost::asio::thread_pool pool(1);
  FakeClock clock;
  PlexSource src(pool, 3s, clock.fn());
  // The steps share one source and build on each other, so their order matters. While playing, the
  // expected position is the last one handed on plus the elapsed time: 10 + 1.5 gives 11.5, then
  // 13.0, which is kept although 12.9 is reported. A report far away, such as 40 against 14.5, is
  // taken as it is. In the last step a clock that survived the failure would expect 42 + 3 = 45,
  // so 46 shows that it was dropped.
  const struct {
    double after;
    const char* state;
    double reported;
    const char* id;
    double want;
    const char* why;
  } steps[] = {
      {0, "playing", 10.0, "7", 10.0, "first answer"},
      {1.5, "playing", 10.0, "7", 11.5, "stale server value"},
      {1.5, "playing", 12.9, "7", 13.0, "close to the expected value"},
      {1.5, "playing", 40.0, "7", 40.0, "a seek"},
      {1.5, "paused", 41.0, "7", 40.0, "paused: expected is the last value handed on"},
      {5.0, "paused", 41.0, "7", 40.0, "paused adds no time"},
      {1.5, "playing", 41.0, "8", 41.0, "a new track starts afresh"},
      {1.5, "stopped", 99.0, "8", 99.0, "stopped passes through"},
      {1.5, "playing", 42.0, "8", 42.0, "the clock was dropped"},
      {1.5, "playing", 42.0, "", 42.0, "no ID passes through"},
      {1.5, "playing", 42.0, "8", 42.0, "the clock was dropped again"},
      {1.5, "not_running", 0, "8", 0, "a failed poll"},
      {1.5, "playing", 46.0, "8", 46.0, "the clock was dropped by the failure"},
  };
  for (const auto& s : steps) {
    clock.advance(s.after);
    Track t = polled(s.state, s.reported, s.id);
    // The track is changed in place, and the value written back is also the base for the next
    // step.
    src.smoothPosition(t);
    EXPECT_NEAR(t.Position, s.want, 1e-9) << s.why;
  }
}

TEST(PlexSmoothing, NeverPassesTheDuration) {
  boost::asio::thread_pool pool(1);
  FakeClock clock;
  PlexSource src(pool, 3s, clock.fn());
  Track t = polled("playing", 199.0, "7", 200);
  src.smoothPosition(t);
  EXPECT_DOUBLE_EQ(t.Position, 199.0);
  clock.advance(1.5);
  t = polled("playing", 199.0, "7", 200);
  src.smoothPosition(t);
  // The expected value would be 199 + 1.5 = 200.5, which lies past the end.
  EXPECT_DOUBLE_EQ(t.Position, 200.0);
  // A reported value beyond the duration is capped too.
  t = polled("playing", 250.0, "9", 200);
  // The new ID rules out any expected value, so the cap is seen on the reported 250 alone.
  src.smoothPosition(t);
  EXPECT_DOUBLE_EQ(t.Position, 200.0);
  // Without a duration nothing is capped.
  t = polled("playing", 250.0, "10", 0);
  src.smoothPosition(t);
  EXPECT_DOUBLE_EQ(t.Position, 250.0);
}

TEST(PlexSmoothing, CappedPositionIsTheNextBase) {
  boost::asio::thread_pool pool(1);
  FakeClock clock;
  PlexSource src(pool, 3s, clock.fn());
  Track t = polled("playing", 198.0, "7", 200);
  src.smoothPosition(t);
  clock.advance(5);
  t = polled("playing", 198.0, "7", 200);  // stale: expected 203, capped
  src.smoothPosition(t);
  EXPECT_DOUBLE_EQ(t.Position, 200.0);
  t = polled("paused", 198.0, "7", 200);
  src.smoothPosition(t);
  // The clock has not moved since the last step, so the paused track keeps the 200 handed on
  // before and does not jump back to the 198 still reported.
  EXPECT_DOUBLE_EQ(t.Position, 200.0);
}

// ---- polling ----------------------------------------------------------------

// Waits until every task posted to a one-thread pool before now has run, so
// that a finished poll has also cleared its in-flight mark.
void drain(boost::asio::thread_pool& pool) {
  std::promise<void> done;
  // This relies on the single thread, which runs tasks in the order they were posted. With more
  // threads the marker could finish before an earlier poll has.
  boost::asio::post(pool, [&] { done.set_value(); });
  done.get_future().wait();
}

// Collects the reports of Fetch and lets a test wait for them.
struct Reports {
  // Guards got and threads, since a callback may run on a pool thread while the test reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Track> got;
  std::vector<std::thread::id> threads;

  std::function<void(Track)> cb() {
    // The callback holds a pointer to this object, so a Reports must live until its poll has
    // finished.
    return [this](Track t) {
      std::lock_guard l(mu);
      got.push_back(std::move(t));
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool wait(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu);
    // The condition is checked before waiting, so a report that came earlier is not missed. After
    // the limit the result is false and the test fails instead of hanging.
    return cv.wait_for(l, limit, [&] { return got.size() >= n; });
  }
  size_t size() {
    std::lock_guard l(mu);
    return got.size();
  }
  Track at(size_t i) {
    std::lock_guard l(mu);
    return got.at(i);
  }
};

// The tray's line after "Plex: ": the error of the stored track, else
// "connected" (the health document keeps the state).
TEST(PlexStatus, TheTraysLineIsTheErrorOrConnected) {
  boost::asio::thread_pool pool(1);
  PlexSource src(pool, 3s);
  Track t = newTrack("plex");
  EXPECT_EQ(src.statusLine(t), "connected");
  // Without an error, status gives the track's state, which newTrack sets to not_running, whereas
  // statusLine says "connected" whatever the state is.
  EXPECT_EQ(src.status(t), "not_running");
  t.State = "paused";
  EXPECT_EQ(src.statusLine(t), "connected");
  t.setError("Plex token was rejected");
  EXPECT_EQ(src.statusLine(t), "Plex token was rejected");
  EXPECT_EQ(src.status(t), "Plex token was rejected");
  pool.join();
}

TEST(PlexFetch, ReportsIncompleteSettingsAtOnce) {
  testhttp::Server server([](const testhttp::Request&) { return testhttp::Response{}; });
  boost::asio::thread_pool pool(1);
  PlexSource src(pool, 3s);
  const struct {
    std::string server, token, error;
  } cases[] = {
      {server.base(), "", "Add your Plex server address and token in config.json"},
      {"", "T", "Add your Plex server address and token in config.json"},
      {"http://:32400", "T", "Invalid Plex server address"},
      {"   ", "T", "Invalid Plex server address"},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {  // every call reports, not just the first
      Reports r;
      src.Fetch(c.server, c.token, "", r.cb());
      ASSERT_EQ(r.size(), 1u) << c.error;  // before Fetch returned
      // No poll is started for unusable settings: the callback runs on the caller's own thread
      // before Fetch returns.
      EXPECT_EQ(r.threads[0], std::this_thread::get_id());
      EXPECT_EQ(r.at(0).Source, "plex");
      EXPECT_EQ(r.at(0).State, "not_running");
      EXPECT_EQ(r.at(0).Error, c.error);
    }
  }
  pool.join();
  // The pool has been joined, so no request can still be on its way and the count is final.
  EXPECT_EQ(server.count(), 0u);
}

TEST(PlexFetch, PollsWithTheTokenInAHeader) {
  json s = session("Song", "playing", {{"thumb", "/library/metadata/5/thumb/6?x=1"}});
  testhttp::Server server([&](const testhttp::Request&) { return testhttp::Response{200, "application/json", answer({s})}; });
  boost::asio::thread_pool pool(1);
  PlexSource src(pool, 3s);
  Reports r;
  src.Fetch(server.base() + "/", "s3cret-token", "", r.cb());
  ASSERT_TRUE(r.wait(1));
  EXPECT_NE(r.threads[0], std::this_thread::get_id());
  Track t = r.at(0);
  EXPECT_EQ(t.State, "playing");
  EXPECT_EQ(t.Title, "Song");
  EXPECT_FALSE(t.Error);
  // The thumb's path and query are joined to the server's own address, and the token does not
  // appear in the result.
  EXPECT_EQ(t.ArtworkURL, server.base() + "/library/metadata/5/thumb/6?x=1");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/status/sessions");
  EXPECT_EQ(reqs[0].headers["x-plex-token"], "s3cret-token");
  EXPECT_EQ(reqs[0].headers["accept"], "application/json");
  EXPECT_EQ(reqs[0].headers["x-plex-product"], "Vantro");
  EXPECT_EQ(reqs[0].headers["x-plex-client-identifier"], "com.dovrek.vantro-server");
  // Together with the exact target checked above, this shows that the token travels in its one
  // header and neither in the URL nor in another header.
  for (const auto& [k, v] : reqs[0].headers) {
    if (k != "x-plex-token") {
      EXPECT_EQ(v.find("s3cret"), std::string::npos) << k;
    }
  }
}

TEST(PlexFetch, ReportsFailures) {
  // The handler runs while the test thread waits, on another thread, so both switches are atomic.
  std::atomic<int> status{401};
  std::atomic<bool> slow{false};
  testhttp::Server server([&](const testhttp::Request&) {
    testhttp::Response r{status.load(), "application/json", status == 200 ? "<html>busy</html>" : "{}"};
    // The delay is three times the 500 ms the source is given below, so the request must run out
    // of time.
    if (slow) r.delay = 1500ms;
    return r;
  });
  boost::asio::thread_pool pool(1);
  PlexSource src(pool, 500ms);
  auto poll = [&] {
    Reports r;
    src.Fetch(server.base(), "T", "", r.cb());
    // Waiting for the report alone would not do: the in-flight mark is cleared only after the
    // callback, and the next poll could be dropped.
    drain(pool);
    EXPECT_EQ(r.size(), 1u);
    return r.at(0);
  };

  Track t = poll();
  EXPECT_EQ(t.State, "not_running");
  EXPECT_EQ(t.Error, "Plex token was rejected");

  status = 500;
  t = poll();
  EXPECT_EQ(t.State, "not_running");
  EXPECT_EQ(t.Error, "Plex server answered 500");

  status = 200;
  t = poll();
  // A server that answers 200 with something unreadable counts as running, so the state is
  // "stopped" and not "not_running" as after a refused token or a 500.
  EXPECT_EQ(t.State, "stopped");
  EXPECT_EQ(t.Error, "Unexpected answer from the Plex server");

  slow = true;
  t = poll();
  EXPECT_EQ(t.State, "not_running");
  ASSERT_TRUE(t.Error);
  // Only the frame of the message is checked, because the reason in brackets depends on the
  // system.
  EXPECT_EQ(t.Error->rfind("Plex server not reachable (", 0), 0u) << *t.Error;
  EXPECT_EQ(t.Error->back(), ')');

  // Nothing listens on a port that was just closed.
  int freePort;
  {
    testhttp::Server gone([](const testhttp::Request&) { return testhttp::Response{}; });
    freePort = gone.port();
  }
  Reports r;
  src.Fetch("127.0.0.1:" + std::to_string(freePort), "T", "", r.cb());
  ASSERT_TRUE(r.wait(1));
  ASSERT_TRUE(r.at(0).Error);
  EXPECT_EQ(r.at(0).Error->rfind("Plex server not reachable (", 0), 0u) << *r.at(0).Error;
}

TEST(PlexFetch, FailedPollDropsTheClock) {
  std::atomic<int> status{200};
  testhttp::Server server([&](const testhttp::Request&) {
    return testhttp::Response{status.load(), "application/json", answer({session("Song", "playing")})};
  });
  boost::asio::thread_pool pool(1);
  FakeClock clock;
  PlexSource src(pool, 3s, clock.fn());
  auto poll = [&] {
    Reports r;
    src.Fetch(server.base(), "T", "", r.cb());
    drain(pool);
    EXPECT_EQ(r.size(), 1u);
    return r.at(0);
  };
  EXPECT_DOUBLE_EQ(poll().Position, 61.5);
  clock.advance(1.5);
  EXPECT_DOUBLE_EQ(poll().Position, 63.0);  // smoothed: same reported value
  status = 500;
  EXPECT_EQ(poll().Error, "Plex server answered 500");
  status = 200;
  clock.advance(1.5);
  // A clock kept across the failure would have given 63.0 + 1.5 = 64.5.
  EXPECT_DOUBLE_EQ(poll().Position, 61.5);  // starts afresh
}

TEST(PlexFetch, OnePollAtATime) {
  testhttp::Server server([&](const testhttp::Request&) {
    return testhttp::Response{200, "application/json", answer({session("Song", "playing")})};
  });
  // The second thread gives a wrongly accepted poll room to run beside the blocked one, so it
  // would show up as a report.
  boost::asio::thread_pool pool(2);
  PlexSource src(pool, 3s);

  // The first poll's callback blocks until released; every Fetch meanwhile is dropped.
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<int> calls{0};
  src.Fetch(server.base(), "T", "", [&](Track) {
    ++calls;
    // A promise can be set only once, so this callback must not run a second time.
    entered.set_value();
    releaseFuture.wait();
  });
  entered.get_future().wait();
  Reports dropped;
  for (int i = 0; i < 3; ++i) src.Fetch(server.base(), "T", "", dropped.cb());
  release.set_value();

  // Once the callback has returned, the next Fetch polls again.
  Reports next;
  // The mark is cleared at some moment after the callback returns, which the test cannot observe.
  // It therefore tries again, up to 200 times with 20 ms each, and a Fetch that comes too early is
  // simply dropped.
  for (int i = 0; i < 200 && next.size() == 0; ++i) {
    src.Fetch(server.base(), "T", "", next.cb());
    next.wait(1, 20ms);
  }
  EXPECT_TRUE(next.wait(1));
  pool.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dropped.size(), 0u);
  // The first poll and the one after it; a third only if a report raced the loop's check.
  EXPECT_GE(server.count(), 2u);
  EXPECT_LE(server.count(), 3u);
}

}  // namespace
}  // namespace vantro
