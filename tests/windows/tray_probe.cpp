// Works the running program's notification-area icon the way a user's
// clicks would, from another process in the same Wine prefix and desktop:
//
//   tray_probe icon            exit 0 when the program's icon is in the notification area
//   tray_probe menu KEY...     opens the icon's menu and presses KEYs in it
//                              (home, end, up, down, return, escape)
//   tray_probe endsession      tells the program the user is signing out, as Windows does,
//                              and ends its process once the session's end has been
//                              answered, as Windows may then
//   tray_probe taskbar         takes the icon out of the notification area and tells
//                              every window that the taskbar was created anew, as the
//                              shell does when Explorer restarts; exit 0 once the icon is back
//   tray_probe keyboard        clicks the icon (its events as the shell sends them for a
//                              left click), closes the menu, then opens it as from the
//                              keyboard at a point away from the mouse pointer; prints
//                              the menu's rectangle, exit 0 when it opened at that point
//   tray_probe window CLASS [TITLE-PART]
//                              waits for a visible top-level window of CLASS (such as
//                              Notepad's, or "#32770", a message box) whose title holds
//                              TITLE-PART, prints its title and then its text lines, and
//                              closes it (a message box with OK)
//
// The menu is found as the system's popup-menu window once the icon's message
// has opened it. Keys are posted to the menu's thread, as the keyboard's
// would be. Exit status 0 on success, 1 with a line on stderr otherwise.
#include "tray_access.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>

namespace {

using namespace tray_access;
constexpr std::chrono::seconds kPatience(30);
constexpr UINT kEndedBySession = 0x40010004;  // the status of a process that the session's end took

int fail(const char* what) {
  std::fprintf(stderr, "tray_probe: %s\n", what);
  return 1;
}

UINT keyCode(const char* name) {
  struct Key {
    const char* name;
    UINT vk;
  };
  static constexpr Key keys[] = {{"home", VK_HOME}, {"end", VK_END},       {"up", VK_UP},
                                 {"down", VK_DOWN}, {"return", VK_RETURN}, {"escape", VK_ESCAPE}};
  for (const Key& k : keys) {
    if (std::strcmp(k.name, name) == 0) return k.vk;
  }
  return 0;
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring wide(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

std::wstring textOf(HWND w) {
  wchar_t buf[4096] = {};
  GetWindowTextW(w, buf, static_cast<int>(std::size(buf)));
  return buf;
}

int showWindow(const char* className, const char* titlePart) {
  const std::wstring cls = wide(className);
  const std::wstring part = wide(titlePart);
  // A window may show before its title is final: Notepad comes up untitled
  // and names the file once it is loaded.
  HWND w = waitFor(
      [&]() -> HWND {
        HWND found = FindWindowW(cls.c_str(), nullptr);
        if (found == nullptr || !IsWindowVisible(found)) return nullptr;
        return textOf(found).find(part) != std::wstring::npos ? found : nullptr;
      },
      2 * kPatience);
  if (w == nullptr) {
    HWND other = FindWindowW(cls.c_str(), nullptr);
    if (other != nullptr) std::printf("%s\n", utf8(textOf(other)).c_str());
    std::fflush(stdout);
    return fail(other != nullptr ? "the window's title never named what was asked" : "no such window appeared");
  }
  std::printf("%s\n", utf8(textOf(w)).c_str());
  for (HWND child = GetWindow(w, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t childClass[64] = {};
    GetClassNameW(child, childClass, static_cast<int>(std::size(childClass)));
    const std::wstring text = textOf(child);
    if (_wcsicmp(childClass, L"Static") == 0 && !text.empty()) std::printf("%s\n", utf8(text).c_str());
  }
  std::fflush(stdout);
  if (cls == L"#32770") {
    PostMessageW(w, WM_COMMAND, IDOK, 0);
  } else {
    PostMessageW(w, WM_CLOSE, 0, 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: tray_probe icon | menu KEY... | endsession | window CLASS [TITLE-PART]");
  // A window may come from a program that never gets as far as its tray.
  if (std::strcmp(argv[1], "window") == 0) {
    if (argc < 3 || argc > 4) return fail("window needs a class, and may name a part of its title");
    return showWindow(argv[2], argc == 4 ? argv[3] : "");
  }
  HWND program = waitFor(trayWindow, kPatience);
  if (program == nullptr) return fail("the program's tray window did not appear");

  if (std::strcmp(argv[1], "icon") == 0) {
    if (!waitFor([&] { return iconShown(program); }, kPatience)) return fail("the icon is not in the notification area");
    return 0;
  }
  if (std::strcmp(argv[1], "taskbar") == 0) {
    if (!waitFor([&] { return iconShown(program); }, kPatience)) return fail("the icon was not there to begin with");
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = program;
    nid.uID = kIconID;
    if (!Shell_NotifyIconW(NIM_DELETE, &nid) || iconShown(program)) return fail("the icon could not be taken out");
    SendNotifyMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    if (!waitFor([&] { return iconShown(program); }, kPatience)) return fail("the icon did not come back");
    return 0;
  }
  if (std::strcmp(argv[1], "keyboard") == 0) {
    constexpr int kClickX = 120, kClickY = 100, kKeyX = 300, kKeyY = 200;
    SetCursorPos(900, 700);
    // A left click: the button's messages, then the selection. One menu opens.
    iconEvent(program, WM_LBUTTONDOWN, kClickX, kClickY);
    iconEvent(program, WM_LBUTTONUP, kClickX, kClickY);
    iconEvent(program, NIN_SELECT, kClickX, kClickY);
    HWND menu = waitFor(visibleMenu, kPatience);
    if (menu == nullptr) return fail("a click opened no menu");
    press(menu, VK_ESCAPE);
    if (!waitFor([] { return visibleMenu() == nullptr; }, kPatience)) return fail("the menu stayed open");
    // A second menu from the same click would open before this event is read.
    iconEvent(program, NIN_KEYSELECT, kKeyX, kKeyY);
    menu = waitFor(visibleMenu, kPatience);
    if (menu == nullptr) return fail("the keyboard opened no menu");
    RECT r{};
    GetWindowRect(menu, &r);
    std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
    std::fflush(stdout);
    press(menu, VK_ESCAPE);
    waitFor([] { return visibleMenu() == nullptr; }, kPatience);
    auto within2 = [](long a, int b) { return a - b <= 2 && b - a <= 2; };
    if (!(within2(r.left, kKeyX) || within2(r.right, kKeyX)) || !(within2(r.top, kKeyY) || within2(r.bottom, kKeyY))) {
      return fail("the menu did not open at the icon's point");
    }
    return 0;
  }
  if (std::strcmp(argv[1], "endsession") == 0) {
    // The session messages go to top-level windows; the program keeps a hidden one for them.
    HWND watch = waitFor([] { return FindWindowW(kSessionClass, nullptr); }, kPatience);
    if (watch == nullptr) return fail("the program's session window did not appear");
    DWORD_PTR agreed = 0;
    if (!SendMessageTimeoutW(watch, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 15000, &agreed) || !agreed) {
      return fail("the program did not agree to the session's end");
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(watch, &pid);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(watch, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 15000, &ignored)) {
      return fail("the program did not answer the session's end");
    }
    // Answered: from now on Windows may end the process at any moment.
    if (process != nullptr) {
      TerminateProcess(process, kEndedBySession);
      CloseHandle(process);
    }
    return 0;
  }
  if (std::strcmp(argv[1], "menu") != 0) return fail("unknown command");

  rightClick(program);
  HWND menu = waitFor(visibleMenu, kPatience);
  if (menu == nullptr) return fail("no menu opened");
  for (int i = 2; i < argc; ++i) {
    UINT vk = keyCode(argv[i]);
    if (vk == 0) return fail("unknown key");
    press(menu, vk);
  }
  if (!waitFor([] { return visibleMenu() == nullptr; }, kPatience)) return fail("the menu stayed open");
  return 0;
}
