// The tray on Windows: a notification-area icon (Shell_NotifyIconW) owned by
// a hidden top-level window, with a popup menu built afresh from the item
// list each time the user opens it. Calls from other threads only change the
// stored state and post a message; the window's thread does the rest, and
// alone owns the icon handles.
//
// The window is top-level (a tool window that is never shown) rather than
// message-only: only top-level windows hear the shell's "TaskbarCreated"
// broadcast after Explorer restarts, and another program's close request
// (taskkill without /F) is sent to them.
#include "platform/wide_windows.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <iterator>
#include <vector>

#include "platform/tray_facility.h"

namespace vantro {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse and keyboard events
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr UINT kUpdateMessage = WM_APP + 3;  // icon or tooltip changed
constexpr UINT kIconID = 1;
constexpr wchar_t kClassName[] = L"VantroServerTray";
// While the shell refuses the icon (at sign-in the taskbar may come after
// the programs that start with it), adding it is tried again this often,
// for about five minutes; "TaskbarCreated" starts the tries afresh.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryEveryMs = 2000;
constexpr int kRetries = 150;

// The ICO entry that suits a small icon of `want` pixels: that size, else the
// next larger one, else the largest. Its offset in the directory, SIZE_MAX when none.
size_t iconEntry(std::string_view ico, int want, int& size) {
  auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(ico[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(ico[at + 1])) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (ico.size() < 6 || u16(2) != 1) return SIZE_MAX;
  const uint32_t count = u16(4);
  if (ico.size() < 6 + 16 * static_cast<size_t>(count)) return SIZE_MAX;
  int bestSize = 0;
  size_t best = SIZE_MAX;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = 6 + 16 * static_cast<size_t>(i);
    int n = static_cast<uint8_t>(ico[e]);
    if (n == 0) n = 256;
    if (static_cast<size_t>(u32(e + 12)) + u32(e + 8) > ico.size()) continue;
    bool better = best == SIZE_MAX || (bestSize < want ? n > bestSize : (n >= want && n < bestSize));
    if (better) {
      best = e;
      bestSize = n;
    }
  }
  size = bestSize;
  return best;
}

HICON iconFromFile(std::string_view ico, int want) {
  int size = 0;
  const size_t e = iconEntry(ico, want, size);
  if (e == SIZE_MAX) return nullptr;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(ico[at + static_cast<size_t>(k)]);
    return v;
  };
  const uint32_t bytes = u32(e + 8);
  const uint32_t offset = u32(e + 12);
  std::vector<BYTE> image(ico.begin() + offset, ico.begin() + offset + bytes);
  return CreateIconFromResourceEx(image.data(), bytes, TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
}

// The small-icon size for the window's monitor at its present scaling; the
// system metric alone stays at the scaling of sign-in.
int smallIconSize(HWND hwnd) {
  const UINT dpi = hwnd != nullptr ? GetDpiForWindow(hwnd) : 0;
  const int n = dpi != 0 ? GetSystemMetricsForDpi(SM_CXSMICON, dpi) : 0;
  return n > 0 ? n : GetSystemMetrics(SM_CXSMICON);
}

class WinTray final : public TrayFacility {
 public:
  void run(std::function<void()> ready, std::function<void()> exit) override {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinTray::windowProc;
    wc.hInstance = inst;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");

    // Never shown; a tool window has no taskbar button and no Alt+Tab entry.
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"Vantro Server", WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, inst, this);
    // A desktop without a window driver (Wine without a display) makes
    // message-only windows only; there is no notification area there either.
    if (hwnd == nullptr) {
      hwnd = CreateWindowExW(0, kClassName, L"Vantro Server", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, this);
    }
    if (hwnd == nullptr) {
      if (exit) exit();
      return;
    }
    // A program running elevated would otherwise have the broadcast filtered out.
    if (taskbarCreated_ != 0) ChangeWindowMessageFilterEx(hwnd, taskbarCreated_, MSGFLT_ALLOW, nullptr);
    bool quitFirst = false;
    {
      std::lock_guard lock(mu);
      hwnd_ = hwnd;
      quitFirst = quitting_;
    }
    ensureIcon(hwnd);

    std::thread readyThread;
    if (quitFirst) {
      PostMessageW(hwnd, kQuitMessage, 0, 0);
    } else {
      readyThread = std::thread([r = std::move(ready)] {
        if (r) r();
      });
    }

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (readyThread.joinable()) readyThread.join();
    {
      std::lock_guard lock(mu);
      hwnd_ = nullptr;
    }
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = nullptr;
    if (exit) exit();
  }

  void quit() noexcept override {
    std::lock_guard lock(mu);
    if (quitting_) return;
    quitting_ = true;
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kQuitMessage, 0, 0);
  }

  void setIcon(std::string_view ico) override {
    {
      std::lock_guard lock(mu);
      pendingIco_.assign(ico);
      icoChanged_ = true;
    }
    postUpdate();
  }

  void setTooltip(std::string_view text) override {
    std::wstring w = win::widen(text);
    {
      std::lock_guard lock(mu);
      if (w == tooltip_) return;
      tooltip_ = std::move(w);
    }
    postUpdate();
  }

  TrayItem addItem(std::string_view title, std::string_view tooltip) override {
    return add(Item{false, false, win::widen(title), win::widen(tooltip)});
  }
  TrayItem addCheckItem(std::string_view title, std::string_view tooltip, bool checked) override {
    Item it{false, true, win::widen(title), win::widen(tooltip)};
    it.checked = checked;
    return add(std::move(it));
  }
  void addSeparator() override { add(Item{true, false, {}, {}}); }

  void setTitle(TrayItem item, std::string_view title) override {
    std::wstring w = win::widen(title);
    with(item, [&](Item& it) { it.title = std::move(w); });
  }
  void setEnabled(TrayItem item, bool on) override {
    with(item, [&](Item& it) { it.enabled = on; });
  }
  void setChecked(TrayItem item, bool on) override {
    with(item, [&](Item& it) { it.checked = on; });
  }
  void setVisible(TrayItem item, bool on) override {
    with(item, [&](Item& it) { it.visible = on; });
  }
  void onClick(std::function<void(TrayItem)> handler) override {
    std::lock_guard lock(mu);
    handler_ = std::move(handler);
  }
  void onThemeChange(std::function<void()> handler) override {
    std::lock_guard lock(mu);
    themeHandler_ = std::move(handler);
  }

 private:
  // The popup menu cannot show per-item tooltips; they are kept with the item.
  struct Item {
    bool separator = false;
    bool check = false;
    std::wstring title;
    std::wstring tooltip;
    bool enabled = true;
    bool checked = false;
    bool visible = true;
  };

  TrayItem add(Item it) {
    std::lock_guard lock(mu);
    items_.push_back(std::move(it));
    return static_cast<TrayItem>(items_.size() - 1);
  }

  template <class F>
  void with(TrayItem item, F f) {
    std::lock_guard lock(mu);
    if (item >= 0 && static_cast<size_t>(item) < items_.size()) f(items_[static_cast<size_t>(item)]);
  }

  void postUpdate() {
    std::lock_guard lock(mu);
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kUpdateMessage, 0, 0);
  }

  // The icon data of the present state. A new icon file, or a new small-icon
  // size (the scaling changed), makes a new handle; the one it replaces goes
  // to `retired`, for the caller to destroy once the shell has the new one.
  NOTIFYICONDATAW iconData(HWND hwnd, HICON& retired) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconID;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kIconMessage;
    std::wstring tip;
    {
      std::lock_guard lock(mu);
      if (icoChanged_) {
        ico_ = std::move(pendingIco_);
        pendingIco_.clear();
        icoChanged_ = false;
        iconSize_ = 0;
      }
      tip = tooltip_;
    }
    const int want = smallIconSize(hwnd);
    if (!ico_.empty() && want != iconSize_) {
      if (HICON fresh = iconFromFile(ico_, want); fresh != nullptr) {
        retired = icon_;
        icon_ = fresh;
        iconSize_ = want;
      }
    }
    nid.hIcon = icon_ != nullptr ? icon_ : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    if (tip.empty()) tip = L"Vantro Server";
    // Cut on a whole character: never between the two halves of a surrogate pair.
    size_t n = std::min(tip.size(), std::size(nid.szTip) - 1);
    if (n < tip.size() && n > 0 && IS_HIGH_SURROGATE(tip[n - 1])) --n;
    std::wmemcpy(nid.szTip, tip.data(), n);
    nid.szTip[n] = L'\0';
    return nid;
  }

  // Adds the icon; an icon the shell still holds under this id (the
  // broadcast without a restart) is updated instead. True when the shell has it.
  bool addIcon(HWND hwnd) {
    HICON retired = nullptr;
    NOTIFYICONDATAW nid = iconData(hwnd, retired);
    bool ok = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE || Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
    if (ok) {
      nid.uVersion = NOTIFYICON_VERSION_4;
      version4_ = Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
    }
    if (retired != nullptr) DestroyIcon(retired);
    return ok;
  }

  // Adds the icon, or starts trying again every few seconds until the shell takes it.
  void ensureIcon(HWND hwnd) {
    if (addIcon(hwnd)) {
      shown_ = true;
      if (retriesLeft_ > 0) KillTimer(hwnd, kRetryTimer);
      retriesLeft_ = 0;
      return;
    }
    shown_ = false;
    retriesLeft_ = kRetries;
    SetTimer(hwnd, kRetryTimer, kRetryEveryMs, nullptr);
  }

  void retry(HWND hwnd) {
    if (addIcon(hwnd)) {
      shown_ = true;
      retriesLeft_ = 0;
    } else if (--retriesLeft_ > 0) {
      return;
    }
    KillTimer(hwnd, kRetryTimer);
  }

  void updateIcon(HWND hwnd) {
    if (!shown_) return;  // the next try to add it brings the present state
    HICON retired = nullptr;
    NOTIFYICONDATAW nid = iconData(hwnd, retired);
    // The shell lost the icon without a broadcast: add it again.
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) ensureIcon(hwnd);
    if (retired != nullptr) DestroyIcon(retired);
  }

  void removeIcon(HWND hwnd) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconID;
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  void showMenu(HWND hwnd, POINT at) {
    // The shell may send a second opening event while the menu is up (its
    // modal loop dispatches them here): one menu at a time.
    if (menuOpen_) return;
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    {
      std::lock_guard lock(mu);
      for (size_t i = 0; i < items_.size(); ++i) {
        const Item& it = items_[i];
        if (!it.visible) continue;
        if (it.separator) {
          AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
          continue;
        }
        UINT flags = MF_STRING | (it.enabled ? MF_ENABLED : MF_GRAYED) | (it.checked ? MF_CHECKED : MF_UNCHECKED);
        AppendMenuW(menu, flags, i + 1, it.title.c_str());
      }
    }
    // Without this the menu stays open when the user clicks elsewhere.
    SetForegroundWindow(hwnd);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    menuOpen_ = true;
    UINT cmd = static_cast<UINT>(
        TrackPopupMenuEx(menu, align | TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, hwnd, nullptr));
    menuOpen_ = false;
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (cmd == 0) return;

    std::function<void(TrayItem)> handler;
    {
      std::lock_guard lock(mu);
      handler = handler_;
    }
    if (handler) handler(static_cast<TrayItem>(cmd - 1));
  }

  void close(HWND hwnd) {
    {
      std::lock_guard lock(mu);
      quitting_ = true;
    }
    KillTimer(hwnd, kRetryTimer);
    removeIcon(hwnd);
    DestroyWindow(hwnd);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kIconMessage: {
        // Version 4: the event in the low word of lParam, where it happened
        // in wParam (the icon itself when it came from the keyboard). A left
        // click sends WM_LBUTTONUP and then NIN_SELECT: only the latter opens.
        const UINT event = version4_ ? LOWORD(lp) : static_cast<UINT>(lp);
        POINT at{};
        if (version4_) {
          const ScreenPoint p = iconEventPoint(static_cast<uint64_t>(wp));
          at = {p.x, p.y};
        } else {
          GetCursorPos(&at);
        }
        switch (event) {
          case WM_CONTEXTMENU:
          case NIN_SELECT:
          case NIN_KEYSELECT:
            showMenu(hwnd, at);
            break;
          case WM_LBUTTONUP:
            if (!version4_) showMenu(hwnd, at);
            break;
          default:
            break;
        }
        return 0;
      }
      case kUpdateMessage:
        updateIcon(hwnd);
        return 0;
      case kQuitMessage:
        close(hwnd);
        return 0;
      case WM_CLOSE:
        // Another program asks the program to close (taskkill without /F):
        // it ends as Quit ends it.
        close(hwnd);
        return 0;
      case WM_TIMER:
        if (wp == kRetryTimer) retry(hwnd);
        return 0;
      case WM_DPICHANGED:
      case WM_DISPLAYCHANGE:
        // The scaling changed: the small icon is made again at its new size.
        if (smallIconSize(hwnd) != iconSize_) updateIcon(hwnd);
        return DefWindowProcW(hwnd, msg, wp, lp);
      case WM_SETTINGCHANGE: {
        const auto* area = reinterpret_cast<const wchar_t*>(lp);
        if (area != nullptr && std::wcscmp(area, L"ImmersiveColorSet") == 0) {
          std::function<void()> handler;
          {
            std::lock_guard lock(mu);
            handler = themeHandler_;
          }
          if (handler) handler();
        }
        // A scaling change may come as a setting change only.
        if (smallIconSize(hwnd) != iconSize_) updateIcon(hwnd);
        return DefWindowProcW(hwnd, msg, wp, lp);
      }
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        // Explorer restarted: the icon has to be added again.
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
          ensureIcon(hwnd);
          return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
  }

  std::mutex mu;
  HWND hwnd_ = nullptr;
  bool quitting_ = false;
  UINT taskbarCreated_ = 0;
  std::vector<Item> items_;
  std::wstring tooltip_;
  std::string pendingIco_;  // set by setIcon, taken by the next update
  bool icoChanged_ = false;
  std::function<void(TrayItem)> handler_;
  std::function<void()> themeHandler_;

  // The window's thread only.
  std::string ico_;       // the icon file shown
  HICON icon_ = nullptr;  // made from it at iconSize_
  int iconSize_ = 0;
  bool shown_ = false;     // the shell holds the icon
  bool version4_ = false;  // the shell speaks the version 4 protocol
  bool menuOpen_ = false;
  int retriesLeft_ = 0;
};

}  // namespace

TrayFacility& systemTray() {
  static WinTray tray;
  return tray;
}

}  // namespace vantro
