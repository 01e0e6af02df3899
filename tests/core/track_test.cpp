// The track record: its one-line text, the ASCII folding and the feed object.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/track.h"

namespace vantro {
namespace {

using namespace std::chrono_literals;

// Pins down how a Track turns into output: its one-line text, its ASCII form and its feed object.
// Tables of cases cover text(), the state questions, sourceLabel and toASCII; the FeedTest tests
// start from full() or newTrack(), change some fields and call JSON, whose first argument chooses
// whether the texts are folded. Where spelling matters, as with decimals, spacing and escapes,
// they search the raw bytes, and where only values matter they parse them first. The feed relies
// on text() and on the same folding that the earlier tables describe.
TEST(TrackText, JoinsTheNonEmptyParts) {
  struct Case {
    const char *artist, *title, *album, *stream, *want;
  } cases[] = {
      {"A", "T", "B", "", "A - T (B)"},
      {"", "T", "", "", "T"},
      {"A", "", "B", "", "A (B)"},
      {"", "", "B", "", "B"},
      {"A", "T", "", "", "A - T"},
      {"A", "", "", "", "A"},
      {"", "", "", "", ""},
      {"A", "T", "B", "Radio One", "Radio One"},  // a stream title stands alone, album too is left out
  };
  for (const auto& c : cases) {
    Track t;
    t.Artist = c.artist;
    t.Title = c.title;
    t.Album = c.album;
    t.StreamTitle = c.stream;
    EXPECT_EQ(t.text(), c.want) << c.artist << "|" << c.title << "|" << c.album << "|" << c.stream;
  }
}

// Only playing and paused are active, while anything but not_running counts as running. So a state
// with no special meaning here, such as "loading", is running but not active.
TEST(TrackState, RunningAndActive) {
  struct Case {
    const char* state;
    bool running, active;
  } cases[] = {{"playing", true, true},
               {"paused", true, true},
               {"stopped", true, false},
               {"not_running", false, false},
               {"loading", true, false}};
  for (const auto& c : cases) {
    Track t;
    t.State = c.state;
    EXPECT_EQ(t.running(), c.running) << c.state;
    EXPECT_EQ(t.active(), c.active) << c.state;
  }
  Track n = newTrack("plex");
  EXPECT_EQ(n.Source, "plex");
  EXPECT_EQ(n.State, "not_running");
  // No error is an absent value, not an empty text; the feed turns it into null.
  EXPECT_FALSE(n.Error.has_value());
}

// The name must match exactly, so "Roon" and an empty name give an empty label just as unknown
// names do.
TEST(SourceLabel, KnowsOnlyThePlayersFollowedElsewhere) {
  EXPECT_EQ(sourceLabel("music"), "Apple Music");
  EXPECT_EQ(sourceLabel("spotify"), "Spotify");
  EXPECT_EQ(sourceLabel("roon"), "");  // a followed source names itself
  EXPECT_EQ(sourceLabel("plex"), "");
  EXPECT_EQ(sourceLabel("none"), "");
  EXPECT_EQ(sourceLabel("Roon"), "");
  EXPECT_EQ(sourceLabel(""), "");
}

TEST(ToASCII, Folds) {
  struct Case {
    // The broken bytes are written as separate literals because a hex escape takes in every hex
    // digit that follows: in "\xffb" the b would become part of the escape.
    std::string in, want;
  } cases[] = {
      {"Beyonc\u00e9", "Beyonce"},
      {"Mot\u00f6rhead", "Motorhead"},
      {"Stra\u00dfe", "Strasse"},
      {"\u0152uvre", "OEuvre"},
      {"\u2026", "..."},
      {"\u65e5\u672c\u8a9e\u306e\u66f2", ""},
      {"\u201cHi\u201d \u2013 it\u2019s \u2018x\u2019\u2026", "\"Hi\" - it's 'x'..."},
      {"\ufb01ne", "fine"},                          // compatibility ligature
      {"\uff21\uff22", "AB"},                        // full-width letters
      {"cafe\u0301", "cafe"},                        // already decomposed
      {"\u0131\u0130\u015f\u015e\u011f\u011e", "iIsSgG"},
      {"\u00e7\u00c7\u00f6\u00d6\u00fc\u00dc", "cCoOuU"},
      {"\u00e6\u00c6\u00f8\u00d8\u0153\u0152\u00df", "aeAEoOoeOEss"},
      {"\u2014", "-"},
      {"tab\tand\x01\x7f", "tab\tand\x01\x7f"},     // ASCII controls are kept
      {"a\xff" "b\xc3" "c\xe2\x82", "abc"},         // broken bytes count as U+FFFD and go
      {"\xed\xa0\x80x", "x"},                       // an encoded surrogate is not UTF-8
      {"\xc3\xa9\xc3", "e"},
      {"\xea\xb0\x80", ""},                         // a Hangul syllable decomposes to jamo only
      {"\u00bd", "12"},                             // fraction one half: 1, fraction slash, 2
      {"", ""},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(toASCII(c.in), c.want) << c.in;
}

// Folding twice must give the same as folding once, since ASCII passes through unchanged. Of
// U+FDFA, a whole Arabic phrase in one character, only the three spaces between its words are
// left.
TEST(ToASCII, OutputIsASCIIAndStable) {
  // The last sample has the bytes F4 90 80 80 between two letters; they would encode 0x110000, one
  // past the last Unicode code point, so they are not valid UTF-8.
  const std::string samples[] = {"\u00c5ngstr\u00f6m \u212b", "\ufdfa", "\u3300", "Ä\xf4\x90\x80\x80Ö"};
  for (const auto& s : samples) {
    std::string once = toASCII(s);
    // The cast is needed where char is signed: a byte of 0x80 or more would be negative there and
    // would pass the comparison.
    for (char c : once) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << s;
    EXPECT_EQ(toASCII(once), once);
  }
  // U+FDFA decomposes into 18 characters, more than fit the usual buffer.
  EXPECT_EQ(toASCII("\ufdfa"), "   ");
}

class FeedTest : public ::testing::Test {
 protected:

  // Has an accent in most of its texts, so folding shows, and leaves Artists, StreamTitle,
  // Playlist and the error unset. Several tests search its output for exact bytes, so a change to
  // a value here can break them.
  static Track full() {
    Track t;
    t.Source = "roon";
    t.State = "playing";
    t.Title = "Caf\u00e9 \u2013 Live";
    t.Artist = "Bj\u00f6rk";
    t.Album = "Hom\u00f6genic";
    t.AlbumArtist = "Bj\u00f6rk & Co";
    t.Genre = "Ele\u010dtronic";
    t.Year = 1997;
    t.Duration = 215;
    t.Position = 0;
    t.ID = "id-\u00e9";
    t.Zone = "K\u00fcche";
    t.TrackNumber = 3;
    t.DiscNumber = 1;
    t.QueueRemaining = 4;
    t.Volume = 55;
    t.ArtworkKey = "roon:abc";
    return t;
  }

  // The ordered type keeps the members as they stand in the bytes. Plain json would sort them and
  // hide a wrong order.
  nlohmann::ordered_json parse(const std::string& bytes) { return nlohmann::ordered_json::parse(bytes); }
};

TEST_F(FeedTest, HasTheThirtyKeysInOrderWithoutSpaces) {
  const std::string bytes = full().JSON(false, "http://h:1", "");
  auto doc = parse(bytes);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "album",    "album_artist", "artist",       "artists",     "artwork_url",     "disc_number",
      "duration", "error",        "genre",        "id",          "playing",         "playlist",
      "position", "progress",     "queue_count",  "queue_index", "queue_remaining", "running",
      "source",   "state",        "stream_title", "text",        "text_ascii",      "title",
      "track_count", "track_number", "updated",   "volume",      "year",            "zone"};
  // The order is alphabetical, so a new key has to be put in its place here and in the output.
  EXPECT_EQ(keys, want);
  EXPECT_EQ(bytes.front(), '{');
  EXPECT_EQ(bytes.back(), '}');
  // No white space outside strings: the compact form has none between members.
  EXPECT_EQ(bytes.find(", "), std::string::npos);
  // These searches look through the strings too. They work because no text in full() contains a
  // comma and a space, or a quote followed by a colon and a space.
  EXPECT_EQ(bytes.find("\": "), std::string::npos);
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
}

// Length and position have one decimal, progress has four. Progress is worked out before rounding:
// 1.04 / 61.26 gives 0.0170, while the rounded 1.0 / 61.3 would give 0.0163. It is not capped, so
// 250 of 200 s reads 1.2500, and a length of zero or less gives 0.0000 instead of a division.
// Large values are written out without an exponent.
TEST_F(FeedTest, FixedDecimals) {
  struct Case {
    double duration, position;
    const char *wantDuration, *wantPosition, *wantProgress;
  } cases[] = {
      {215, 0, "\"duration\":215.0", "\"position\":0.0", "\"progress\":0.0000"},
      {200, 250, "\"duration\":200.0", "\"position\":250.0", "\"progress\":1.2500"},
      {0, 12.5, "\"duration\":0.0", "\"position\":12.5", "\"progress\":0.0000"},
      {300, 100, "\"duration\":300.0", "\"position\":100.0", "\"progress\":0.3333"},
      {3, 2, "\"duration\":3.0", "\"position\":2.0", "\"progress\":0.6667"},
      {61.26, 1.04, "\"duration\":61.3", "\"position\":1.0", "\"progress\":0.0170"},
      {1e7, 5e6, "\"duration\":10000000.0", "\"position\":5000000.0", "\"progress\":0.5000"},
      {-1, 5, "\"duration\":-1.0", "\"position\":5.0", "\"progress\":0.0000"},
  };
  for (const auto& c : cases) {
    Track t = full();
    t.Duration = c.duration;
    t.Position = c.position;
    const std::string bytes = t.JSON(false, "http://h", "");
    EXPECT_NE(bytes.find(c.wantDuration), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(c.wantPosition), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(c.wantProgress), std::string::npos) << bytes;
    // The fixed decimals must still be a JSON number, not a quoted text.
    EXPECT_TRUE(parse(bytes)["duration"].is_number());
  }
}

// The division overflows a double to infinity, which JSON cannot express, so the progress falls
// back to 0.0000 and the whole object can still be parsed.
TEST_F(FeedTest, NotFiniteNumbersStayValidJSON) {
  Track t = full();
  t.Duration = 1e-320;  // a tiny positive length makes the progress infinite
  t.Position = 1e10;
  const std::string bytes = t.JSON(false, "http://h", "");
  EXPECT_NE(bytes.find("\"progress\":0.0000"), std::string::npos) << bytes;
  EXPECT_NO_THROW(parse(bytes));
}

TEST_F(FeedTest, UpdatedIsTheWallClockInMilliseconds) {
  auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Read before and after the call, so the feed's own reading must lie between the two, however
  // long the call takes.
  const int64_t before = ms();
  const std::string bytes = full().JSON(false, "http://h", "");
  const int64_t after = ms();
  std::smatch m;
  // Asks for exactly three decimals. It stops the test if there is no match, because the groups
  // are used next.
  ASSERT_TRUE(std::regex_search(bytes, m, std::regex("\"updated\":([0-9]+)\\.([0-9]{3}),")));
  // Puts the two groups together as whole milliseconds, so 1714586649.250 becomes 1714586649250
  // without passing through a floating-point number.
  const int64_t got = std::stoll(m[1]) * 1000 + std::stoll(m[2]);
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
}

// Unset values come out in two ways: year, volume, queue_remaining, error and artwork_url are
// null, while the counts and the queue index are 0 and the texts are empty strings. A reader of
// the feed can therefore tell an unknown volume from a volume of 0.
TEST_F(FeedTest, ValuesAndNulls) {
  auto doc = parse(full().JSON(false, "http://h", ""));
  EXPECT_EQ(doc["album"], "Hom\u00f6genic");
  EXPECT_EQ(doc["album_artist"], "Bj\u00f6rk & Co");
  EXPECT_EQ(doc["artists"], "Bj\u00f6rk");  // no artists line: the artist stands in
  EXPECT_TRUE(doc["artwork_url"].is_null());  // no picture is stored for the key
  EXPECT_EQ(doc["disc_number"], 1);
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_EQ(doc["playing"], true);
  EXPECT_EQ(doc["running"], true);
  EXPECT_EQ(doc["queue_remaining"], 4);
  EXPECT_EQ(doc["volume"], 55);
  EXPECT_EQ(doc["year"], 1997);
  EXPECT_EQ(doc["track_number"], 3);
  EXPECT_EQ(doc["track_count"], 0);
  EXPECT_EQ(doc["queue_count"], 0);
  EXPECT_EQ(doc["queue_index"], 0);
  EXPECT_EQ(doc["playlist"], "");
  EXPECT_EQ(doc["stream_title"], "");
  EXPECT_EQ(doc["text"], "Bj\u00f6rk - Caf\u00e9 \u2013 Live (Hom\u00f6genic)");

  // A new track is not_running, and setting texts or an error does not change that, so playing and
  // running stay false.
  Track t = newTrack("plex");
  t.Artists = "X, Y";
  t.Artist = "X";
  t.setError("Plex is not reachable");
  doc = parse(t.JSON(false, "http://h", ""));
  EXPECT_EQ(doc["artists"], "X, Y");
  EXPECT_EQ(doc["error"], "Plex is not reachable");
  EXPECT_TRUE(doc["year"].is_null());
  EXPECT_TRUE(doc["volume"].is_null());
  EXPECT_TRUE(doc["queue_remaining"].is_null());
  EXPECT_EQ(doc["playing"], false);
  EXPECT_EQ(doc["running"], false);
  EXPECT_EQ(doc["state"], "not_running");
  // The line is built from Artist. The longer Artists value "X, Y" shows only in its own member.
  EXPECT_EQ(doc["text"], "X");
  EXPECT_EQ(doc["text_ascii"], "X");
  EXPECT_EQ(parse(newTrack("none").JSON(true, "http://h", ""))["text_ascii"], "");
}

// text_ascii is folded with or without the flag; the flag extends the folding to the other texts,
// the error included. Source and state keep their bytes, since readers compare them as fixed
// words.
TEST_F(FeedTest, AsciiFlagFoldsTheTexts) {
  Track t = full();
  t.Source = "r\u00f6on";  // never folded, whatever it holds
  t.State = "pl\u00e4ying";
  t.setError("Z\u00fcrich \u2026");

  auto plain = parse(t.JSON(false, "http://h", ""));
  EXPECT_EQ(plain["text"], "Bj\u00f6rk - Caf\u00e9 \u2013 Live (Hom\u00f6genic)");
  EXPECT_EQ(plain["text_ascii"], "Bjork - Cafe - Live (Homogenic)");
  EXPECT_EQ(plain["zone"], "K\u00fcche");

  auto folded = parse(t.JSON(true, "http://h", ""));
  // With the flag on, both members carry the same folded line.
  EXPECT_EQ(folded["text"], folded["text_ascii"]);
  EXPECT_EQ(folded["text"], "Bjork - Cafe - Live (Homogenic)");
  EXPECT_EQ(folded["title"], "Cafe - Live");
  EXPECT_EQ(folded["artist"], "Bjork");
  EXPECT_EQ(folded["artists"], "Bjork");
  EXPECT_EQ(folded["album"], "Homogenic");
  EXPECT_EQ(folded["album_artist"], "Bjork & Co");
  EXPECT_EQ(folded["genre"], "Electronic");
  EXPECT_EQ(folded["id"], "id-e");
  EXPECT_EQ(folded["zone"], "Kuche");
  EXPECT_EQ(folded["error"], "Zurich ...");
  EXPECT_EQ(folded["source"], "r\u00f6on");
  EXPECT_EQ(folded["state"], "pl\u00e4ying");

  // A title made only of kana folds to nothing and must come out as an empty string, not as null
  // or a missing member.
  Track j = full();
  j.Title = "\u3042\u3044";
  j.Artist = "";
  j.Album = "";
  EXPECT_EQ(parse(j.JSON(true, "http://h", ""))["title"], "");
}

// Unlike history.json, the feed leaves <, > and & as they are; only what JSON itself demands is
// escaped.
TEST_F(FeedTest, StringsAreEscapedWithoutHTMLEscapes) {
  Track t = full();
  t.Title = "<Live & \"Loud\">\n";
  t.Artist = "";
  t.Album = "a\xff";
  const std::string bytes = t.JSON(false, "http://h", "");
  // In the raw string \" and \n are the two-character escapes expected in the output, not a quote
  // and a line break.
  EXPECT_NE(bytes.find(R"("title":"<Live & \"Loud\">\n")"), std::string::npos) << bytes;
  // The broken byte becomes U+FFFD, the three bytes EF BF BD, because JSON text must be valid
  // UTF-8. With folding on, as checked at the end, it disappears altogether.
  EXPECT_NE(bytes.find("\"album\":\"a\xef\xbf\xbd\""), std::string::npos) << bytes;
  EXPECT_NO_THROW(parse(bytes));
  EXPECT_EQ(parse(t.JSON(true, "http://h", ""))["album"], "a");
}

}  // namespace
}  // namespace vantro
