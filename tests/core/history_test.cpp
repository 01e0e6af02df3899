// The play history: when a play is logged, the list, its filters and history.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/history.h"
#include "support/tempdir.h"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Drives the play history with two fake clocks and a temporary folder: a test observes a track,
// advances t, observes it again, then reads the result from List or from history.json. The History
// that make() builds reads the shared member t through callbacks, so moving t is all it takes to
// let time pass. A track counts as played after 20 s or half its length, whichever is shorter, and
// that is judged when a track is observed, so the clock must move before the observation that
// should log it. The folder outlives a History within one test, so loops that need a known start
// remove or overwrite the file.
class HistoryTest : public ::testing::Test {
 protected:
  // The callbacks hold this and read t at each call, so a History must not outlive the fixture,
  // and it sees changes made to t after it was built. A second call in the same test gives a
  // History that starts from the file the first one left.
  std::unique_ptr<History> make() {
    return std::make_unique<History>(dir.string(), [this] { return t.wall; }, [this] { return t.mono; });
  }

  // Duration 0 stands for an unknown length, which leaves the plain 20 s threshold. Artist and
  // album are fixed, so the tests tell plays apart by title, zone and source.
  static Track track(std::string title, std::string state = "playing", double duration = 0, std::string zone = "Z",
                     std::string source = "roon") {
    Track tr;
    tr.Source = std::move(source);
    tr.State = std::move(state);
    tr.Title = std::move(title);
    tr.Artist = "A";
    tr.Album = "B";
    tr.Zone = std::move(zone);
    tr.Duration = duration;
    return tr;
  }

  // Read in binary so that the bytes can be compared exactly on every platform. A file that is not
  // there gives an empty string, not an error.
  std::string file() const {
    std::ifstream in(dir / "history.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // History is made.
  void writeFile(const std::string& text) const { std::ofstream(dir / "history.json", std::ios::binary) << text; }

  // Must stay declared before dir, which is initialised from it; members are initialised in the
  // order of their declaration.
  fixtures::TempDir tmp{"vantro-history-"};
  const std::filesystem::path dir = tmp.path();
  // Time passing moves both clocks; a step of the wall clock moves only that one.
  struct Clocks {
    // Gives the date of a play, as PlayedAt shows it.
    SysClock::time_point wall;
    // Measures how long a track has been playing; its start value is arbitrary, as only
    // differences count.
    std::chrono::steady_clock::time_point mono;
    Clocks& operator+=(std::chrono::milliseconds d) {
      wall += d;
      mono += d;
      return *this;
    }
  };
  // 2024-05-01T18:04:09Z
  Clocks t{SysClock::time_point{} + 1714586649s, std::chrono::steady_clock::time_point{} + 5000s};
};

// A step of a scenario: advance the clock, then observe a track.
struct Step {
  // Counted from the step before, not from the start of the case: 20 s, 5 s and 60 s observe at
  // 20, 25 and 85 s.
  std::chrono::milliseconds after;
  const char* title;
  const char* state;
  double duration = 0;
};

// Each case runs its steps through a fresh History and counts the entries. In "count after resume"
// the pause at 10 s drops the time played so far, playing resumes at 11 s, and the observation at
// 31 s finds exactly 20 s. With 15 s after the resume instead, the count stays at 0, although the
// track has played for 25 s altogether.
TEST_F(HistoryTest, Thresholds) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // For the length of 0.0015 s the half is below one millisecond, so the threshold is cut to 0
    // and an observation at the same instant already logs the play.
    size_t want;
  } cases[] = {
      {"19.9 s is not enough", {{0ms, "T", "playing"}, {19900ms, "T", "playing"}}, 0},
      {"20 s is", {{0ms, "T", "playing"}, {20000ms, "T", "playing"}}, 1},
      {"logged once", {{0ms, "T", "playing"}, {20s, "T", "playing"}, {5s, "T", "playing"}, {60s, "T", "playing"}}, 1},
      {"30 s track after 15 s", {{0ms, "T", "playing", 30}, {15s, "T", "playing", 30}}, 1},
      {"30 s track not after 14.9 s", {{0ms, "T", "playing", 30}, {14900ms, "T", "playing", 30}}, 0},
      {"40 s track needs 20 s", {{0ms, "T", "playing", 40}, {19999ms, "T", "playing", 40}}, 0},
      {"odd length cut to ms", {{0ms, "T", "playing", 0.0015}, {0ms, "T", "playing", 0.0015}}, 1},
      {"pause restarts the count",
       {{0ms, "T", "playing"}, {10s, "T", "paused"}, {1s, "T", "playing"}, {15s, "T", "playing"}},
       0},
      {"count after resume",
       {{0ms, "T", "playing"}, {10s, "T", "paused"}, {1s, "T", "playing"}, {20s, "T", "playing"}},
       1},
      {"pause after logging keeps it logged",
       {{0ms, "T", "playing"}, {25s, "T", "playing"}, {1s, "T", "paused"}, {1s, "T", "playing"}, {30s, "T", "playing"}},
       1},
      {"another track in between logs again",
       {{0ms, "T", "playing"},
        {25s, "T", "playing"},
        {1s, "U", "stopped"},
        {1s, "T", "playing"},
        {20s, "T", "playing"}},
       2},
      {"a new track starts its own count",
       {{0ms, "T", "playing"}, {15s, "U", "playing"}, {10s, "U", "playing"}, {10s, "U", "playing"}},
       1},
      {"untitled observations keep the watch",
       {{0ms, "T", "playing"}, {10s, "", "stopped"}, {10s, "T", "playing"}},
       1},
  };
  for (const auto& c : cases) {
    // Without this the plays of the case before would be read back and counted. In the first round
    // there is no file, which remove reports by its result and not by throwing.
    std::filesystem::remove(dir / "history.json");
    auto h = make();
    for (const auto& s : c.steps) {
      t += s.after;
      h->Observe(track(s.title, s.state, s.duration));
    }
    // The limit is far above what a case can log, so it never hides an entry.
    EXPECT_EQ(h->List(200, "", "").size(), c.want) << c.name;
  }
}

TEST_F(HistoryTest, RecordsWhenThePlayBegan) {
  auto h = make();
  Track tr = track("Song");
  tr.Artist = "Artist";
  tr.Album = "Album";
  tr.Zone = "Kitchen";
  h->Observe(tr);
  // Half a second past the threshold. A date taken when the play is logged would read 18:04:29Z,
  // so the 18:04:09Z expected below shows that the first observation dates it.
  t += 20500ms;
  h->Observe(tr);
  auto items = h->List(20, "", "");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Title, "Song");
  EXPECT_EQ(items[0].Artist, "Artist");
  EXPECT_EQ(items[0].Album, "Album");
  EXPECT_EQ(items[0].Source, "roon");
  EXPECT_EQ(items[0].Zone, "Kitchen");
  EXPECT_EQ(items[0].PlayedAt, "2024-05-01T18:04:09Z");
}

// The wall clock may be set while a track plays (a time server reached after
// boot, a user's correction): the threshold counts the time that really
// passed, and the play is dated by the wall clock at its start.
TEST_F(HistoryTest, WallClockStepsDoNotMoveTheThreshold) {
  struct Case {
    const char* name;
    std::chrono::milliseconds step;     // of the wall clock, after the first observation
    std::chrono::milliseconds elapsed;  // real time until the second observation
    size_t want;
    const char* playedAt;
  } cases[] = {
      {"a step forward does not log early", std::chrono::hours(1), 1s, 0, ""},
      {"a step back does not hold it back", -std::chrono::hours(1), 20s, 1, "2024-05-01T18:04:09Z"},
      {"a step back of a day", -std::chrono::hours(24), 20s, 1, "2024-05-01T18:04:09Z"},
      {"no step", 0ms, 19999ms, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "history.json");
    // Only the wall clock is set back, because PlayedAt is compared with a fixed date and the case
    // before has moved it. The steady clock may run on.
    t.wall = SysClock::time_point{} + 1714586649s;
    auto h = make();
    h->Observe(track("T"));
    // The step moves one clock, the next line both. In the first case the wall clock is then 3601
    // s ahead but the steady clock only 1 s, so nothing may be logged.
    t.wall += c.step;
    t += c.elapsed;
    h->Observe(track("T"));
    auto items = h->List(20, "", "");
    ASSERT_EQ(items.size(), c.want);
    // Where nothing is expected the list is empty and has no first item to look at.
    if (c.want) {
      EXPECT_EQ(items[0].PlayedAt, c.playedAt);
    }
  }
}

// A watch belongs to a source and a zone together: the same title in Office from two sources gives
// two entries, and observing one zone does not interrupt the count of another.
TEST_F(HistoryTest, ZonesAreWatchedApart) {
  auto h = make();
  h->Observe(track("T", "playing", 0, "Kitchen"));
  h->Observe(track("T", "playing", 0, "Office"));
  h->Observe(track("T", "playing", 0, "Office", "plex"));
  t += 20s;
  h->Observe(track("T", "playing", 0, "Kitchen"));
  h->Observe(track("T", "playing", 0, "Office"));
  h->Observe(track("T", "playing", 0, "Office", "plex"));
  auto items = h->List(20, "", "");
  ASSERT_EQ(items.size(), 3u);
  // The list runs from newest to oldest, so the zone observed first is found last.
  EXPECT_EQ(items[2].Zone, "Kitchen");
  EXPECT_EQ(items[1].Zone, "Office");
  EXPECT_EQ(items[0].Source, "plex");
}

TEST_F(HistoryTest, Filters) {
  auto h = make();
  const struct {
    const char *title, *zone, *source;
  } plays[] = {{"1", "Kitchen", "roon"}, {"2", "K\u00fcche", "roon"}, {"3", "Office", "plex"}, {"4", "kitchen", "roon"}};
  for (const auto& p : plays) {
    h->Observe(track(p.title, "playing", 0, p.zone, p.source));
    t += 20s;
    h->Observe(track(p.title, "playing", 0, p.zone, p.source));
  }
  // The titles are single characters, so one string shows both which items came back and in what
  // order.
  auto titles = [](const std::vector<HistoryItem>& items) {
    std::string s;
    for (const auto& i : items) s += i.Title;
    return s;
  };
  struct Case {
    // An empty source or zone filters nothing. The source must match exactly, so "Roon" finds no
    // play, while the zone is compared without regard to case, beyond ASCII too. The zone must
    // still match as a whole: "Kitch" does not find Kitchen.
    int limit;
    const char *source, *zone, *want;
  } cases[] = {
      {20, "", "", "4321"},      {2, "", "", "43"},         {20, "roon", "", "421"},
      {20, "Roon", "", ""},      {20, "", "KITCHEN", "41"}, {20, "", "k\u00dcCHE", "2"},
      {20, "plex", "office", "3"}, {1, "roon", "kitchen", "4"}, {20, "", "Kitch", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(titles(h->List(c.limit, c.source, c.zone)), c.want) << c.source << "/" << c.zone;
}

TEST_F(HistoryTest, FileFormat) {
  auto h = make();
  Track tr = track("<Live> & \"Loud\"");
  tr.Artist = "\u00c9mile";
  h->Observe(tr);
  t += 20s;
  h->Observe(tr);
  EXPECT_EQ(file(),
            "[{\"title\":\"\\u003cLive\\u003e \\u0026 \\\"Loud\\\"\",\"artist\":\"\u00c9mile\",\"album\":\"B\","
            "\"source\":\"roon\",\"zone\":\"Z\",\"played_at\":\"2024-05-01T18:04:09Z\"}]");
#ifndef _WIN32  // Windows has no modes: the file takes the folder's permissions
  // The mode expected is 0644. The mask keeps just the read, write and execute bits, so special
  // bits don't affect the comparison.
  EXPECT_EQ(std::filesystem::status(dir / "history.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
#endif

  // A new history reads the file back.
  auto again = make();
  auto items = again->List(20, "", "");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Title, "<Live> & \"Loud\"");
  EXPECT_EQ(items[0].Artist, "\u00c9mile");
  EXPECT_EQ(items[0].PlayedAt, "2024-05-01T18:04:09Z");
}

// 201 plays are one too many, so the oldest, T0, goes and T1 becomes the last entry.
TEST_F(HistoryTest, KeepsTheNewest200) {
  auto h = make();
  for (int i = 0; i < 201; ++i) {
    Track tr = track("T" + std::to_string(i));
    h->Observe(tr);
    t += 20s;
    h->Observe(tr);
  }
  auto doc = nlohmann::json::parse(file());
  ASSERT_EQ(doc.size(), 200u);
  EXPECT_EQ(doc.front()["title"], "T200");
  EXPECT_EQ(doc.back()["title"], "T1");
  // Asks for more than the cap, which shows that the list in memory was cut as well as the file.
  EXPECT_EQ(h->List(500, "", "").size(), 200u);
}

// Covers text that does not parse and valid JSON that is not an array, including a string that
// merely looks like one. None of it may stop the next play from being saved.
TEST_F(HistoryTest, BadFilesReadAsEmptyAndAreReplaced) {
  const std::string bad[] = {"", "{", "not json", "{\"title\":\"x\"}", "42", "null", "\"[]\""};
  for (const auto& text : bad) {
    // Also replaces the good array that the round before has left.
    writeFile(text);
    auto h = make();
    EXPECT_TRUE(h->List(20, "", "").empty()) << text;
    h->Observe(track("T"));
    t += 20s;
    h->Observe(track("T"));
    auto doc = nlohmann::json::parse(file());
    ASSERT_TRUE(doc.is_array()) << text;
    EXPECT_EQ(doc.size(), 1u) << text;
  }
}

TEST_F(HistoryTest, ReadsLenientlyAndCutsOnlyAtTheNextPlay) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 250; ++i)
    list.push_back({{"title", "Old" + std::to_string(i)}, {"source", "plex"}, {"Zone", "Den"}, {"extra", 1}});
  list.push_back(nullptr);  // an entry that is no record is passed over
  writeFile(list.dump());
  auto h = make();
  auto items = h->List(1000, "", "");
  // A list longer than the cap is read whole; loading alone drops nothing.
  ASSERT_EQ(items.size(), 250u);
  EXPECT_EQ(items[0].Title, "Old0");
  EXPECT_EQ(items[0].Zone, "Den");  // member names match without regard to case
  EXPECT_EQ(items[0].Artist, "");

  h->Observe(track("New"));
  t += 20s;
  h->Observe(track("New"));
  items = h->List(1000, "", "");
  // The new play plus Old0 to Old198 make 200, so this one write drops the last 51 old entries.
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items[0].Title, "New");
  EXPECT_EQ(items[1].Title, "Old0");
}

TEST_F(HistoryTest, AFailedWriteKeepsTheList) {
  std::filesystem::remove_all(dir);  // nowhere to write
  auto h = make();
  h->Observe(track("T"));
  t += 20s;
  h->Observe(track("T"));
  // The list is asked in memory: a play counts there whether or not it reached the disk.
  EXPECT_EQ(h->List(20, "", "").size(), 1u);
}

}  // namespace
}  // namespace vantro
