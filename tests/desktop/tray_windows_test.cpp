// The tray in the Windows notification area, worked as a user works it: the
// icon's message opens the real popup menu, which is read back item by item
// and driven with the keyboard; the clicks reach the desktop and registry
// seams (recording stand-ins here, so nothing of the host is touched).
//
// It needs a desktop with a notification area (under Wine, an X display).
// Without one it is skipped, unless VANTRO_TRAY_REQUIRED is set: the tray
// test that brings its own display sets it, so a missing tray fails there.
#include "platform/wide_windows.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/track.h"
#include "desktop/fakes.h"
#include "desktop/tray.h"
#include "platform/tray_facility.h"
#include "windows/tray_access.h"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::FakeRegistry;
using tray_access::iconShown;
using tray_access::trayWindow;
using tray_access::visibleMenu;

template <class F>
auto waitFor(F f, std::chrono::milliseconds most = 20s) {
  return tray_access::waitFor(std::move(f), most);
}

bool haveNotificationArea() { return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }

// One line of the menu as the system holds it ("&" still doubled).
struct Row {
  std::string text;  // "-" for a separator
  bool grayed = false;
  bool checked = false;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << '{' << r.text << (r.grayed ? ", grayed" : "") << (r.checked ? ", checked" : "") << '}';
}

class WindowsTray : public ::testing::Test, protected testing::FakeTraySources {
 protected:
  void SetUp() override {
    if (!haveNotificationArea()) {
      if (std::getenv("VANTRO_TRAY_REQUIRED") != nullptr) FAIL() << "no notification area on this desktop";
      GTEST_SKIP() << "no notification area on this desktop (needs a display)";
    }
    reg.makeKey(std::string(kRunKey));
    reg.makeKey(std::string(kThemeKey));
    conf.set("roon.enabled", true);
    conf.set("plex.enabled", true);
    Track t = newTrack("roon");
    t.State = "playing";
    t.Artist = "Simon & Garfunkel";
    t.Title = "The Boxer";
    current = t;
    plex = newTrack("plex", "Plex rejected the token");
    roonStatus = "Connected to Studio";
  }

  // Opens the menu from the icon and reads it; the menu stays open. (Until
  // the menu has its items, the icon's message opens nothing: a caller that
  // may come that early asks again.)
  std::vector<Row> openMenu(HWND tray) {
    tray_access::rightClick(tray);
    popup = waitFor(visibleMenu, 3s);
    if (popup == nullptr) return {};
    auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
    std::vector<Row> rows;
    const int n = GetMenuItemCount(menu);
    for (int i = 0; i < n; ++i) {
      wchar_t text[256] = {};
      MENUITEMINFOW mi{};
      mi.cbSize = sizeof mi;
      mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
      mi.dwTypeData = text;
      mi.cch = static_cast<UINT>(std::size(text));
      if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mi)) continue;
      Row r;
      const bool separator = (mi.fType & MFT_SEPARATOR) != 0;
      r.text = separator ? "-" : win::narrow(text);
      r.grayed = !separator && (mi.fState & MFS_GRAYED) != 0;  // separators always are
      r.checked = (mi.fState & MFS_CHECKED) != 0;
      rows.push_back(r);
    }
    return rows;
  }

  // Presses keys in the open menu, then waits for it to close.
  bool press(std::initializer_list<UINT> keys) {
    for (UINT vk : keys) tray_access::press(popup, vk);
    return waitFor([] { return visibleMenu() == nullptr; });
  }

  FakeDesktop desk;
  FakeRegistry reg;
  HWND popup = nullptr;
};

// One test: the system's tray can run once per process.
TEST_F(WindowsTray, IconMenuClicksAndQuit) {
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread ui([&] {
    runUI(systemTray(), desk, reg, sources(), false, 50ms);
    ended.set_value();
  });
  struct Join {
    std::thread& t;
    ~Join() {
      systemTray().quit();
      if (t.joinable()) t.join();
    }
  } join{ui};

  HWND tray = waitFor(trayWindow);
  ASSERT_NE(tray, nullptr) << "the tray window was not created";
  EXPECT_TRUE(waitFor([&] { return iconShown(tray); })) << "the icon is not in the notification area";

  // The status lines are grayed; "&" is doubled so the menu shows it.
  const std::vector<Row> full = {
      {"Simon && Garfunkel - The Boxer", true, false},
      {"Roon: Connected to Studio", true, false},
      {"Plex: Plex rejected the token", true, false},
      {"-", false, false},
      {"Open display", false, false},
      {"Settings\u2026", false, false},
      {"Copy feed URL", false, false},
      {"-", false, false},
      {"Start with Windows", false, false},
      {"Open log", false, false},
      {"-", false, false},
      {"Quit Vantro Server", false, false},
  };
  // The first refresh may land just after the icon appears.
  std::vector<Row> rows;
  waitFor([&] {
    rows = openMenu(tray);
    bool same = rows == full;
    press({VK_ESCAPE});
    return same;
  });
  EXPECT_EQ(rows, full);
  EXPECT_TRUE(desk.openedURLs().empty()) << "closing the menu clicked something";

  // Plex turned off: its line goes, and the items after it keep their meaning.
  {
    std::lock_guard l(mu);
    conf.set("plex.enabled", false);
  }
  waitFor([&] {
    rows = openMenu(tray);
    if (rows.size() == full.size() - 1) return true;
    press({VK_ESCAPE});
    return false;
  });
  ASSERT_EQ(rows.size(), full.size() - 1);
  EXPECT_EQ(rows[2].text, "-");
  ASSERT_TRUE(press({VK_END, VK_UP, VK_UP, VK_UP, VK_UP, VK_RETURN}));  // Settings…
  EXPECT_TRUE(waitFor([&] { return !desk.openedURLs().empty(); }));
  EXPECT_EQ(desk.openedURLs(), std::vector<std::string>{"http://192.168.1.20:8765/settings"});

  openMenu(tray);
  ASSERT_TRUE(press({VK_END, VK_UP, VK_UP, VK_UP, VK_RETURN}));  // Copy feed URL
  EXPECT_TRUE(waitFor([&] { return !desk.copiedTexts().empty(); }));
  EXPECT_EQ(desk.copiedTexts(), std::vector<std::string>{"http://192.168.1.20:8765/now"});

  // Start with Windows: the Run value holds the quoted program path, and the
  // item carries the check mark from then on; a second click removes both.
  openMenu(tray);
  ASSERT_TRUE(press({VK_END, VK_UP, VK_UP, VK_RETURN}));
  EXPECT_TRUE(waitFor([&] { return reg.values(std::string(kRunKey)).count(std::string(kRunValue)) == 1; }));
  EXPECT_EQ(reg.values(std::string(kRunKey))[std::string(kRunValue)].text, "\"" + desk.path + "\"");
  EXPECT_TRUE(waitFor([&] {
    rows = openMenu(tray);
    press({VK_ESCAPE});
    return rows.size() > 7 && rows[7].checked;
  }));
  openMenu(tray);
  ASSERT_TRUE(press({VK_END, VK_UP, VK_UP, VK_RETURN}));
  EXPECT_TRUE(waitFor([&] { return reg.values(std::string(kRunKey)).empty(); }));

  // Quit ends the tray's loop and takes the icon away.
  openMenu(tray);
  ASSERT_TRUE(press({VK_END, VK_RETURN}));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "Quit did not end the tray";
  EXPECT_FALSE(iconShown(tray));
  EXPECT_EQ(trayWindow(), nullptr);
}

}  // namespace
}  // namespace vantro
