// The tray menu against a recording tray, desktop and registry: the menu's
// items, the status refresh, the clicks, the first start and the ways out.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "sources/source_list.h"
#include "platform/log.h"
#include "web/listener.h"
#include "core/runtime.h"
#include "web/settings_api.h"
#include "core/app.h"
#include "support/tempdir.h"
#include "support/settings.h"
#include "desktop/tray.h"
#include "desktop/fakes.h"
#include "desktop/tray_icon.h"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::FakeRegistry;
using testing::FakeTray;

// As in the server, SIGINT and SIGTERM are blocked in every thread (this
// runs before main), so a signal sent to the process reaches only sigwait.
const bool kSignalsBlocked = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // pthread_sigmask returns 0 on success. Threads started later inherit the mask, which is why
  // this must happen before any test creates one.
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

// Takes any SIGINT or SIGTERM still pending, so one test's signal cannot end the next one's tray.
void drainSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  timespec zero{};
  // A zero timeout makes this a poll: it returns the number of a pending signal and removes it, or
  // -1 once none is left, which ends the loop.
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

std::string runKey() { return std::string(kRunKey); }
std::string themeKey() { return std::string(kThemeKey); }

// Builds a Roon track. The state can be overridden for the paused and stopped cases; an empty
// album leaves the brackets out of the menu line.
Track playing(std::string artist, std::string title, std::string album, std::string state = "playing") {
  Track t = newTrack("roon");
  t.State = std::move(state);
  t.Artist = std::move(artist);
  t.Title = std::move(title);
  t.Album = std::move(album);
  return t;
}

// Holds the fakes and, through its base class, the data the tray reads. The inherited mu guards
// that data as well as the captured log lines, so a test must take it before changing current,
// conf, plex or base while a tray is alive.
class TrayTest : public ::testing::Test, protected testing::FakeTraySources {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kSignalsBlocked);
    drainSignals();
    // Both keys exist but hold no values, so each test begins with autostart off and a dark
    // taskbar.
    reg.makeKey(runKey());
    reg.makeKey(themeKey());
    conf.set("roon.enabled", true);
    conf.set("plex.enabled", false);
    conf.dataDir = "/home/u/.config/Vantro";
    current = newTrack("none");
    plex = newTrack("plex");
  }

  void TearDown() override {
    // The sink installed by startCapture captures this fixture, so it must be removed before the
    // fixture is destroyed.
    setLogSinkForTest({});
    drainSignals();
  }

  // A tray whose timer never fires on its own: refreshes come from refresh().
  std::unique_ptr<Tray> ready(bool openSettings = false) {
    auto tray = std::make_unique<Tray>(fac, desk, reg, sources(), 1h);
    // fac.run isn't used here: trayReady is called directly on the test's thread. The handler
    // keeps a raw pointer to the tray, so no click may follow once the returned tray is gone.
    fac.onClick([t = tray.get()](TrayItem i) { t->click(i); });
    tray->trayReady(openSettings);
    return tray;
  }

  void refresh(Tray& tray) {
    // Waiting for idle after the tick lets the caller check the menu straight away, without
    // sleeping.
    tray.tickNow();
    tray.waitIdle();
  }

  void click(Tray& tray, TrayItem item) {
    // Goes through the facility's handler, the way a user's click arrives, and returns once the
    // tray has dealt with it.
    fac.click(item);
    tray.waitIdle();
  }

  std::vector<std::string> captureLog() {
    std::lock_guard l(mu);
    return logged;
  }
  void startCapture() {
    setLogSinkForTest([this](std::string_view line) {
      // Takes mu on whichever thread logs, so a test must not cause logging while it holds mu
      // itself.
      std::lock_guard l(mu);
      logged.emplace_back(line);
    });
  }

  FakeTray fac;
  FakeDesktop desk;
  FakeRegistry reg;

  std::vector<std::string> logged;  // under mu
};

// ---- menuText --------------------------------------------------------------

TEST(MenuText, CutsAtCodePointsThenDoublesAmpersands) {
  const std::string a70(70, 'a');
  const std::string a60(60, 'a');
  // The letter takes two bytes in UTF-8: e70 is 140 bytes but 70 code points, so a limit counted
  // in bytes would cut it too early.
  std::string e70;
  for (int i = 0; i < 70; ++i) e70 += "\u00e9";
  std::string e59;
  for (int i = 0; i < 59; ++i) e59 += "\u00e9";

  // The limit counts code points and includes the ellipsis: at 60, a longer text keeps 59 and
  // gains one. Doubling comes afterwards, so 70 ampersands are cut to 59 and then become 118 plus
  // the ellipsis.
  struct Case {
    const char* name;
    std::string text;
    size_t most;
    std::string want;
  } cases[] = {
      {"short", "Nothing playing", 60, "Nothing playing"},
      {"70 becomes 59 and an ellipsis", a70, 60, std::string(59, 'a') + "\u2026"},
      {"exactly 60 is whole", a60, 60, a60},
      {"61 is cut", a60 + "b", 60, std::string(59, 'a') + "\u2026"},
      {"two-byte characters count once", e70, 60, e59 + "\u2026"},
      {"ampersand doubled", "Rhythm & Blues Band - Song", 60, "Rhythm && Blues Band - Song"},
      {"doubling after the cut may pass the limit", std::string(70, '&'), 60,
       std::string(118, '&') + "\u2026"},
      {"four-byte characters are not split", "\U0001F3B5\U0001F3B5\U0001F3B5", 2, "\U0001F3B5\u2026"},
      {"stray bytes count as one each", "\xff\xfe\xfd", 2, "\xff\u2026"},
      {"empty", "", 60, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(menuText(c.text, c.most), c.want) << c.name;
}

// ---- Start with Windows and the theme ---------------------------------------

TEST(Autostart, FollowsTheRunValue) {
  FakeRegistry reg;
  FakeDesktop desk;
  EXPECT_FALSE(autostartOn(reg)) << "no Run key at all";
  reg.makeKey(runKey());
  EXPECT_FALSE(autostartOn(reg));

  // The type of the value decides, not the path in it: either kind of text counts as on, even when
  // it names another folder.
  struct Case {
    const char* name;
    RegValue value;
    bool on;
  } cases[] = {
      {"text", {RegType::Text, "\"C:\\Apps\\vantro-server.exe\"", 0}, true},
      {"expandable text", {RegType::ExpandText, "%LOCALAPPDATA%\\vantro-server.exe", 0}, true},
      {"an old location still counts", {RegType::Text, "\"D:\\old\\vantro-server.exe\"", 0}, true},
      {"a DWORD is not a registration", {RegType::Dword, "", 1}, false},
      {"other types neither", {RegType::Other, "", 0}, false},
  };
  for (const Case& c : cases) {
    // Each case overwrites the value left by the one before, so nothing has to be removed between
    // them.
    reg.set(runKey(), std::string(kRunValue), c.value);
    EXPECT_EQ(autostartOn(reg), c.on) << c.name;
  }
}

TEST(Autostart, SwitchingWritesTheQuotedPathAndRemovesIt) {
  FakeRegistry reg;
  FakeDesktop desk;
  reg.makeKey(runKey());
  // The path contains spaces, so the stored command has to carry quotes around it.
  const std::string want = "\"C:\\Program Files\\Vantro\\vantro-server.exe\"";

  EXPECT_EQ(setAutostart(reg, desk, true), "");
  EXPECT_EQ(setAutostart(reg, desk, true), "") << "switching on twice";
  auto values = reg.values(runKey());
  // Switching on twice rewrites the same value instead of adding a second one.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values.at(std::string(kRunValue)).type, RegType::Text);
  EXPECT_EQ(values.at(std::string(kRunValue)).text, want);
  EXPECT_TRUE(autostartOn(reg));

  EXPECT_EQ(setAutostart(reg, desk, false), "");
  EXPECT_FALSE(autostartOn(reg));
  // The registry's error for a missing value is passed on, although the wanted state, off, already
  // holds.
  EXPECT_NE(setAutostart(reg, desk, false), "") << "deleting a missing value is an error";
  EXPECT_FALSE(autostartOn(reg));

  // A value of another type is replaced by the text value.
  reg.set(runKey(), std::string(kRunValue), RegValue{RegType::Dword, "", 1});
  EXPECT_EQ(setAutostart(reg, desk, true), "");
  EXPECT_TRUE(autostartOn(reg));
  EXPECT_EQ(reg.values(runKey()).at(std::string(kRunValue)).text, want);

  // Errors come back unchanged.
  desk.pathError = "GetModuleFileNameW failed";
  // Switching on needs the program's path first, so this error comes back before any write is
  // tried.
  EXPECT_EQ(setAutostart(reg, desk, true), "GetModuleFileNameW failed");
  reg.failWrites("Access is denied.");
  // pathError is still set here, yet the registry's error is returned: switching off doesn't ask
  // for the path.
  EXPECT_EQ(setAutostart(reg, desk, false), "Access is denied.");
}

// The overloads that take no registry fall back to the same answers as an empty one: autostart off
// and a dark taskbar. Switching on reports an error instead of pretending to succeed.
TEST(Autostart, WithoutARegistryIsOffAndCannotBeSwitched) {
  EXPECT_FALSE(autostartOn());
  EXPECT_NE(setAutostart(true), "");
  EXPECT_TRUE(darkTaskbar());
}

// Only a readable number other than zero means light, so 1 and 7 do. A missing key, a missing
// value and the text "1" all leave the taskbar dark.
TEST(DarkTaskbar, MissingOrZeroIsDark) {
  FakeRegistry reg;
  EXPECT_TRUE(darkTaskbar(reg)) << "key missing";
  reg.makeKey(themeKey());
  EXPECT_TRUE(darkTaskbar(reg)) << "value missing";
  struct Case {
    const char* name;
    RegValue value;
    bool dark;
  } cases[] = {
      {"DWORD 1", {RegType::Dword, "", 1}, false},
      {"DWORD 0", {RegType::Dword, "", 0}, true},
      {"QWORD 1", {RegType::Qword, "", 1}, false},
      {"any other number", {RegType::Dword, "", 7}, false},
      {"text is unreadable as a number", {RegType::Text, "1", 0}, true},
  };
  for (const Case& c : cases) {
    reg.set(themeKey(), std::string(kThemeValue), c.value);
    EXPECT_EQ(darkTaskbar(reg), c.dark) << c.name;
  }
}

// ---- The menu ---------------------------------------------------------------

TEST_F(TrayTest, BuildsTheMenuInOrder) {
  auto tray = ready();
  auto menu = fac.menu();
  // The position in this table is also the row's handle in the fake, with separators at 3, 7 and
  // 10.
  struct Want {
    bool separator;
    const char* title;
    const char* tooltip;
    bool enabled;
  } want[] = {
      {false, "Nothing playing", "", false},
      {false, "Roon: Connected to Study Core", "", false},
      {false, "Plex: \u2026", "", false},
      {true, "", "", true},
      {false, "Open display", "The browser display of this feed", true},
      {false, "Settings\u2026", "Roon, Plex, port", true},
      {false, "Copy feed URL", "", true},
      {true, "", "", true},
      {false, "Start with Windows", "Run Vantro Server when you sign in", true},
      {false, "Open log", "", true},
      {true, "", "", true},
      {false, "Quit Vantro Server", "", true},
  };
  ASSERT_EQ(menu.size(), std::size(want));
  for (size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].separator, want[i].separator);
    // The fake sets nothing but the flag on a separator, so there is no text to compare.
    if (want[i].separator) continue;
    EXPECT_EQ(menu[i].title, want[i].title);
    EXPECT_EQ(menu[i].tooltip, want[i].tooltip);
    EXPECT_EQ(menu[i].enabled, want[i].enabled);
    EXPECT_EQ(menu[i].checkItem, i == 8);
  }
  EXPECT_FALSE(menu[8].checked);
  // The Plex row is still created, with its placeholder title, and only hidden. That keeps the
  // handles of the rows after it the same whichever sources are on.
  EXPECT_FALSE(menu[2].visible) << "Plex is off";
  EXPECT_EQ(fac.tip(), "Vantro Server\nNothing playing");
  EXPECT_EQ(fac.icons(), 1);
  // Idle because the track is "none", and dark because the theme key holds no value.
  EXPECT_EQ(fac.lastIcon(), trayIcon("idle", true));
  EXPECT_TRUE(desk.openedURLs().empty()) << "not a first start";
}

TEST_F(TrayTest, CheckMarkStartsFromTheRegistry) {
  // The stored path differs from the program's own, and the mark must still show on.
  reg.set(runKey(), std::string(kRunValue), RegValue{RegType::Text, "\"C:\\old\\vantro-server.exe\"", 0});
  auto tray = ready();
  EXPECT_TRUE(fac.entry(tray->items().autostart).checked);
}

TEST_F(TrayTest, StatusRefresh) {
  // "Artist - " has 9 characters and the title 61. Cut for a limit of 60, the first 59 remain and
  // the ellipsis follows.
  const std::string line70 = "Artist - " + std::string(61, 'x');  // 70 code points

  // Gives the program's state on one side and the expected rows and icon state on the other.
  // plexError shows up in the menu only when plexOn is set.
  struct Case {
    const char* name;
    Track track;
    bool roon, plexOn;
    std::optional<std::string> plexError;
    std::string item1, item2, item3;  // empty item text: hidden
    std::string icon;
  } cases[] = {
      {"playing, Roon on, Plex off", playing("Artist", "Song", "Album"), true, false, {},
       "Artist - Song (Album)", "Roon: Connected to Study Core", "", "playing"},
      {"a 70-character line", playing("Artist", std::string(61, 'x'), ""), true, false, {},
       line70.substr(0, 59) + "\u2026", "Roon: Connected to Study Core", "", "playing"},
      {"an ampersand shows once", playing("Rhythm & Blues Band", "Shake", ""), true, false, {},
       "Rhythm && Blues Band - Shake", "Roon: Connected to Study Core", "", "playing"},
      {"paused", playing("Artist", "Song", "", "paused"), true, false, {}, "Artist - Song (paused)",
       "Roon: Connected to Study Core", "", "paused"},
      {"stopped", playing("Artist", "Song", "", "stopped"), true, false, {}, "Nothing playing",
       "Roon: Connected to Study Core", "", "idle"},
      {"not running", newTrack("none"), true, false, {}, "Nothing playing", "Roon: Connected to Study Core", "",
       "idle"},
      {"both sources off", newTrack("none"), false, false, {}, "Nothing playing", "No sources on: open Settings",
       "", "idle"},
      {"Plex on, token rejected", newTrack("none"), false, true, "Plex token was rejected", "Nothing playing", "",
       "Plex: Plex token was rejected", "idle"},
      {"Plex on, no poll answered yet", newTrack("none"), true, true, {}, "Nothing playing",
       "Roon: Connected to Study Core", "Plex: connected", "idle"},
  };

  // One tray goes through all the cases, so each also checks that text, visibility and icon from
  // the case before are replaced.
  auto tray = ready();
  const auto& it = tray->items();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // All fields change under a single lock, so no read can fall in the middle of the change.
      std::lock_guard l(mu);
      current = c.track;
      conf.set("roon.enabled", c.roon);
      conf.set("plex.enabled", c.plexOn);
      // A new track drops the error set by the previous case; "Plex: connected" in the last case
      // depends on it.
      plex = newTrack("plex");
      plex.Error = c.plexError;
    }
    refresh(*tray);
    EXPECT_EQ(fac.entry(it.nowPlaying).title, c.item1);
    // With both sources off, the first source row stays visible and carries the hint to open
    // Settings; otherwise it shows Roon's line or is hidden.
    EXPECT_EQ(fac.entry(it.sources[0]).visible, !c.item2.empty());
    // The title is checked only for a visible row, since a hidden one may keep its old text.
    if (!c.item2.empty()) {
      EXPECT_EQ(fac.entry(it.sources[0]).title, c.item2);
    }
    EXPECT_EQ(fac.entry(it.sources[1]).visible, !c.item3.empty());
    if (!c.item3.empty()) {
      EXPECT_EQ(fac.entry(it.sources[1]).title, c.item3);
    }
    EXPECT_EQ(fac.lastIcon(), trayIcon(c.icon, true));
  }
}

TEST_F(TrayTest, TooltipHasTheNameAndTheLineCutToTheNotificationArea) {
  auto tray = ready();
  {
    std::lock_guard l(mu);
    // The line is 8 + 200 characters long, far beyond what the tooltip can hold, so the cut must
    // happen.
    current = playing("A & B", std::string(200, 'y'), "");
  }
  refresh(*tray);
  // 14 + 8 + 104 units and the ellipsis: 127. A tooltip shows "&" as it is.
  EXPECT_EQ(fac.tip(), "Vantro Server\nA & B - " + std::string(104, 'y') + "\u2026");
}

TEST_F(TrayTest, IconIsSentOnlyWhenStateOrThemeChanges) {
  auto tray = ready();
  EXPECT_EQ(fac.icons(), 1);
  // The count so far is taken as the baseline, so the check below doesn't depend on how many
  // tooltips were sent while starting.
  const int tips = fac.tooltips();
  refresh(*tray);
  refresh(*tray);
  EXPECT_EQ(fac.icons(), 1) << "nothing changed";
  EXPECT_EQ(fac.tooltips(), tips) << "nor the tooltip";

  // The theme is read when the system says it changed, not at every tick.
  reg.set(themeKey(), std::string(kThemeValue), RegValue{RegType::Dword, "", 1});
  refresh(*tray);
  EXPECT_EQ(fac.icons(), 1) << "no change announced";
  // Called on the tray directly, because ready() connects only the click handler to the facility.
  tray->themeChanged();
  tray->waitIdle();
  EXPECT_EQ(fac.icons(), 2) << "the taskbar turned light";
  EXPECT_EQ(fac.lastIcon(), trayIcon("idle", false));

  {
    std::lock_guard l(mu);
    current = playing("Artist", "Song", "");
  }
  refresh(*tray);
  EXPECT_EQ(fac.icons(), 3);
  EXPECT_EQ(fac.lastIcon(), trayIcon("playing", false));

  {
    std::lock_guard l(mu);
    // The now playing line differs but the state is still "playing", so the icon count must stay
    // at 3.
    current = playing("Other", "Song", "");  // new text, same state
  }
  refresh(*tray);
  EXPECT_EQ(fac.icons(), 3);
}

TEST_F(TrayTest, ClicksOpenCopyAndShowWithTheBaseAddressOfTheMoment) {
  auto tray = ready();
  const auto& it = tray->items();
  // These two clicks use port 8765. The address is read anew for every click, so the copied feed
  // URL below must already have port 9000.
  click(*tray, it.openDisplay);
  click(*tray, it.settings);
  {
    std::lock_guard l(mu);
    base = "http://192.168.1.20:9000";  // the port moved
  }
  click(*tray, it.copyURL);
  click(*tray, it.openLog);
  click(*tray, it.nowPlaying);  // a status line does nothing

  EXPECT_EQ(desk.openedURLs(),
            (std::vector<std::string>{"http://192.168.1.20:8765/display", "http://192.168.1.20:8765/settings"}));
  EXPECT_EQ(desk.copiedTexts(), std::vector<std::string>{"http://192.168.1.20:9000/now"});
  // The log's path comes from conf.dataDir, which SetUp fills in.
  EXPECT_EQ(desk.shownFiles(), std::vector<std::string>{logPath("/home/u/.config/Vantro")});
  EXPECT_EQ(fac.quitCount(), 0);
}

TEST_F(TrayTest, StartWithWindowsTogglesAndFollowsTheRegistry) {
  auto tray = ready();
  const TrayItem item = tray->items().autostart;
  // Capturing begins before the first click, so the empty check below shows that successful
  // switches log nothing.
  startCapture();

  click(*tray, item);
  EXPECT_TRUE(fac.entry(item).checked);
  EXPECT_EQ(reg.values(runKey()).at(std::string(kRunValue)).text,
            "\"C:\\Program Files\\Vantro\\vantro-server.exe\"");
  click(*tray, item);
  EXPECT_FALSE(fac.entry(item).checked);
  EXPECT_TRUE(reg.values(runKey()).empty());
  EXPECT_TRUE(captureLog().empty());

  // Switched on elsewhere while the mark says off: the click writes it again, the mark follows.
  reg.set(runKey(), std::string(kRunValue), RegValue{RegType::Text, "\"X\"", 0});
  // The mark, not the registry, decides which way a click goes: it says off, so the click writes
  // the value over "X" and the mark turns on.
  click(*tray, item);
  EXPECT_TRUE(fac.entry(item).checked);

  // Removed elsewhere while the mark says on: removing fails, one line, the mark shows off.
  reg.erase(runKey(), std::string(kRunValue));
  // The mark says on, so this click removes a value that is already gone. The error is logged, and
  // the mark is then set from the registry, which says off.
  click(*tray, item);
  EXPECT_FALSE(fac.entry(item).checked);
  ASSERT_EQ(captureLog().size(), 1u);
  EXPECT_NE(captureLog()[0].find(" Start with Windows: The system cannot find the file specified.\n"),
            std::string::npos)
      << captureLog()[0];
}

TEST_F(TrayTest, FailingAutostartWriteLogsOnceAndKeepsTheMark) {
  auto tray = ready();
  const TrayItem item = tray->items().autostart;
  reg.failWrites("Access is denied.");
  startCapture();
  click(*tray, item);
  // The mark shows what the registry holds after the attempt. Nothing was written, so it stays
  // off.
  EXPECT_FALSE(fac.entry(item).checked);
  auto lines = captureLog();
  ASSERT_EQ(lines.size(), 1u);
  // The first eight characters of the line are skipped; the rest must match exactly, including the
  // newline.
  EXPECT_EQ(lines[0].substr(8), " Start with Windows: Access is denied.\n");
}

TEST_F(TrayTest, QuitEndsTheLoopAndIgnoresLaterClicks) {
  auto tray = ready();
  click(*tray, tray->items().quit);
  EXPECT_EQ(fac.quitCount(), 1);
  // The handler is still registered, so this click does reach the tray, which must drop it because
  // it has already quit.
  fac.click(tray->items().openDisplay);
  tray->waitIdle();
  EXPECT_TRUE(desk.openedURLs().empty());
}

// ---- The whole tray life ------------------------------------------------------

TrayItem indexOf(FakeTray& fac, std::string_view title) {
  // Finds a row by its exact title in a copy of the menu and returns its handle, or -1 if no row
  // has it. The runUI tests need this because the Tray, and with it items(), is out of their
  // reach.
  auto menu = fac.menu();
  for (size_t i = 0; i < menu.size(); ++i) {
    if (menu[i].title == title) return static_cast<TrayItem>(i);
  }
  return -1;
}

TEST_F(TrayTest, FirstStartOpensTheSettingsPageOnce) {
  // runUI blocks until the tray ends, so it gets its own thread. The test must then wait for ready
  // before it looks for menu rows.
  std::thread ui([this] { runUI(fac, desk, reg, sources(), true, 10ms); });
  ASSERT_TRUE(fac.waitReady());
  // At 10ms a tick this leaves room for about ten refreshes, so a page opened again by a refresh
  // would show up in the list.
  std::this_thread::sleep_for(100ms);  // several refreshes
  fac.click(indexOf(fac, "Quit Vantro Server"));
  ui.join();
  EXPECT_EQ(desk.openedURLs(), std::vector<std::string>{"http://192.168.1.20:8765/settings"});
}

TEST_F(TrayTest, TimerRefreshesEveryTick) {
  std::thread ui([this] { runUI(fac, desk, reg, sources(), false, 20ms); });
  ASSERT_TRUE(fac.waitReady());
  EXPECT_TRUE(desk.openedURLs().empty());
  {
    std::lock_guard l(mu);
    current = playing("Artist", "Song", "");
  }
  bool seen = false;
  // Looks up to 500 times, 10ms apart, so about five seconds at most, and stops at the first
  // match. Row 0 is the now playing line.
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = fac.entry(0).title == "Artist - Song";
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen) << "no refresh came from the timer";
  fac.click(indexOf(fac, "Quit Vantro Server"));
  ui.join();
}

TEST_F(TrayTest, TheSystemsThemeSwitchRedrawsTheIcon) {
  // With a period of one hour the timer can't cause the redraw, so a new icon has to come from the
  // theme change.
  std::thread ui([this] { runUI(fac, desk, reg, sources(), false, 1h); });
  ASSERT_TRUE(fac.waitReady());
  EXPECT_EQ(fac.lastIcon(), trayIcon("idle", true));
  // The value must be in place before changeTheme, because the tray reads the theme in answer to
  // that call.
  reg.set(themeKey(), std::string(kThemeValue), RegValue{RegType::Dword, "", 1});
  fac.changeTheme();
  bool seen = false;
  // The redraw may finish after changeTheme has returned, so the icon is polled for about five
  // seconds at most.
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = fac.lastIcon() == trayIcon("idle", false);
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen) << "the light taskbar's icon never came";
  fac.click(indexOf(fac, "Quit Vantro Server"));
  ui.join();
}

// The parameter is the signal number, so SIGTERM and SIGINT go through the same steps.
class TraySignal : public TrayTest, public ::testing::WithParamInterface<int> {};

TEST_P(TraySignal, EndsTheTrayLikeQuit) {
  // Written by the ui thread and read by the test while that thread is still running, hence
  // atomic.
  std::atomic<bool> returned{false};
  std::thread ui([&] {
    runUI(fac, desk, reg, sources(), false, 1h);
    returned = true;
  });
  ASSERT_TRUE(fac.waitReady());
  EXPECT_FALSE(returned);
  // Sent to the whole process. Every thread blocks the signal, so instead of killing the test it
  // stays pending until a thread waits for it.
  kill(getpid(), GetParam());
  ui.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(fac.quitCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, TraySignal, ::testing::Values(SIGTERM, SIGINT));

TEST_F(TrayTest, QuitAndASignalTogetherQuitOnce) {
  std::thread ui([this] { runUI(fac, desk, reg, sources(), false, 1h); });
  ASSERT_TRUE(fac.waitReady());
  fac.click(indexOf(fac, "Quit Vantro Server"));
  // Either the click or the signal may end the loop first. A signal that nobody takes stays
  // pending, and TearDown removes it before the next test.
  kill(getpid(), SIGTERM);
  ui.join();
  EXPECT_EQ(fac.quitCount(), 1);
}

TEST_F(TrayTest, QuitBeforeTheIconIsReadyNeverBuildsTheMenu) {
  // The fake remembers the quit, so run skips ready and returns without blocking. The menu and the
  // settings page both depend on ready, so neither appears, even though this is a first start.
  fac.quit();
  runUI(fac, desk, reg, sources(), true, 1h);
  EXPECT_TRUE(fac.menu().empty());
  EXPECT_TRUE(desk.openedURLs().empty());
}

TEST_F(TrayTest, ReadsARealApp) {
  // Declared outside the inner block, so the directory outlives the app that has it as its data
  // directory.
  fixtures::TempDir dir{"vantro-tray-"};
  Config cfg = defaultConfig();
  cfg.dataDir = dir.str();
  cfg.set("roon.enabled", false);
  cfg.set("plex.enabled", false);
  {
    // The order matters: the app uses the runtime and the tray reads the app, and they are
    // destroyed in reverse, the tray first.
    Runtime rt(1, 1);
    App app(cfg, rt, makeSources(cfg, rt));
    Tray tray(fac, desk, reg, traySources(app), 1h);
    fac.onClick([&tray](TrayItem i) { tray.click(i); });
    tray.trayReady(false);
    EXPECT_EQ(fac.entry(tray.items().nowPlaying).title, "Nothing playing");
    // Both sources are off in cfg, so a real app must give the same hint that the fake sources
    // give in StatusRefresh.
    EXPECT_EQ(fac.entry(tray.items().sources[0]).title, "No sources on: open Settings");
    EXPECT_FALSE(fac.entry(tray.items().sources[1]).visible);
    click(tray, tray.items().openDisplay);
    ASSERT_EQ(desk.openedURLs().size(), 1u);
    // The address follows the configured port, the one place the port is held.
    EXPECT_EQ(desk.openedURLs()[0], baseURL(cfg.Port) + "/display");
    // Stopped while the app it reads from still exists.
    tray.stop();
  }
}

// ---- fatal and the hand-over --------------------------------------------------

TEST(Fatal, LogsShowsAndExitsWithOne) {
  // The threadsafe style runs the test binary again for the child process instead of continuing in
  // a plain fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeDesktop desk;
  // fatal runs in a child process, so what it records in desk never reaches this one. The pattern
  // is matched against the child's standard error, where FakeDesktop also prints the message;
  // (.|\n)* allows other lines in between.
  EXPECT_EXIT(fatal(desk, "invalid port 0"), ::testing::ExitedWithCode(1),
              "Error: invalid port 0\n(.|\n)*message box: invalid port 0");
  // The overload without a desktop is checked for its log line and exit code only.
  EXPECT_EXIT(fatal("Port 8765 could not be opened"), ::testing::ExitedWithCode(1),
              "Error: Port 8765 could not be opened");
}

}  // namespace
}  // namespace vantro
