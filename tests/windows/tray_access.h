#pragma once
// The program's notification-area icon as the shell and a user reach it,
// for the tests that work it from outside the tray's code: its window's
// class (a hidden top-level window, message-only where a desktop has no
// window driver), the icon's message and id, the system's popup-menu window,
// and keys pressed in that menu.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <thread>

namespace tray_access {

inline constexpr wchar_t kTrayClass[] = L"VantroServerTray";
inline constexpr wchar_t kSessionClass[] = L"VantroSessionWatch";  // the hidden window for the session's end
inline constexpr UINT kIconMessage = WM_APP + 1;
inline constexpr UINT kIconID = 1;

// Calls f until it gives something true or `most` has passed; its last answer.
template <class F>
auto waitFor(F f, std::chrono::milliseconds most) -> decltype(f()) {
  const auto end = std::chrono::steady_clock::now() + most;
  for (;;) {
    auto v = f();
    if (v || std::chrono::steady_clock::now() >= end) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline HWND trayWindow() {
  if (HWND w = FindWindowW(kTrayClass, nullptr); w != nullptr) return w;
  return FindWindowExW(HWND_MESSAGE, nullptr, kTrayClass, nullptr);
}

// What the shell sends for an icon event in the version 4 form: the event
// and the icon's id in lParam, the screen point in wParam.
inline void iconEvent(HWND tray, UINT event, int x, int y) {
  PostMessageW(tray, kIconMessage, MAKEWPARAM(x, y), MAKELPARAM(event, kIconID));
}

// The shell refuses to change an icon it does not hold, so a change that
// names no field asks whether the icon is there.
inline bool iconShown(HWND tray) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray;
  nid.uID = kIconID;
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

inline HWND visibleMenu() {
  HWND w = FindWindowW(L"#32768", nullptr);
  return w != nullptr && IsWindowVisible(w) ? w : nullptr;
}

// What the shell sends on a right-click, in the version 4 form the program asks for.
inline void rightClick(HWND tray) { PostMessageW(tray, kIconMessage, 0, MAKELPARAM(WM_CONTEXTMENU, kIconID)); }

// A key pressed in the open menu: posted to the menu's thread, as the keyboard's would be.
inline void press(HWND menu, UINT vk) {
  PostMessageW(menu, WM_KEYDOWN, vk, 1);
  PostMessageW(menu, WM_KEYUP, vk, 1 | (1u << 30) | (1u << 31));
}

}  // namespace tray_access
