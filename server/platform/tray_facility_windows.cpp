// The tray on Windows: a notification-area icon (Shell_NotifyIconW) owned by
// a hidden message-only window, with a popup menu built afresh from the item
// list each time the user opens it. Calls from other threads only change the
// stored state and post a message; the window's thread does the rest.
#include "platform/wide_windows.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

    HWND hwnd = CreateWindowExW(0, kClassName, L"Vantro Server", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, this);
    if (hwnd == nullptr) {
      if (exit) exit();
      return;
    }
    bool quitFirst = false;
    {
      std::lock_guard lock(mu);
      hwnd_ = hwnd;
      quitFirst = quitting_;
    }
    addIcon(hwnd);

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
    if (exit) exit();
  }

  void quit() noexcept override {
    std::lock_guard lock(mu);
    if (quitting_) return;
    quitting_ = true;
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kQuitMessage, 0, 0);
  }

  void setIcon(std::string_view ico) override {
    HICON icon = iconFromFile(ico);
    if (icon == nullptr) return;
    HICON old = nullptr;
    {
      std::lock_guard lock(mu);
      old = pendingIcon_;
      pendingIcon_ = icon;
    }
    if (old != nullptr) DestroyIcon(old);
    postUpdate();
  }

  void setTooltip(std::string_view text) override {
    {
      std::lock_guard lock(mu);
      tooltip_ = win::widen(text);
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

  // The icon of the file that suits the notification area: the entry of the
  // small-icon size, else the next larger one, else the largest.
  static HICON iconFromFile(std::string_view ico) {
    auto u16 = [&](size_t at) {
      return static_cast<uint32_t>(static_cast<uint8_t>(ico[at])) |
             static_cast<uint32_t>(static_cast<uint8_t>(ico[at + 1])) << 8;
    };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (ico.size() < 6 || u16(2) != 1) return nullptr;
    const uint32_t count = u16(4);
    if (ico.size() < 6 + 16 * static_cast<size_t>(count)) return nullptr;

    const int want = GetSystemMetrics(SM_CXSMICON);
    int bestSize = 0;
    size_t best = SIZE_MAX;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t e = 6 + 16 * static_cast<size_t>(i);
      int n = static_cast<uint8_t>(ico[e]);
      if (n == 0) n = 256;
      const uint32_t size = u32(e + 8);
      const uint32_t offset = u32(e + 12);
      if (static_cast<size_t>(offset) + size > ico.size()) continue;
      bool better = best == SIZE_MAX || (bestSize < want ? n > bestSize : (n >= want && n < bestSize));
      if (better) {
        best = e;
        bestSize = n;
      }
    }
    if (best == SIZE_MAX) return nullptr;
    const uint32_t size = u32(best + 8);
    const uint32_t offset = u32(best + 12);
    std::vector<BYTE> image(ico.begin() + offset, ico.begin() + offset + size);
    return CreateIconFromResourceEx(image.data(), size, TRUE, 0x00030000, bestSize, bestSize, LR_DEFAULTCOLOR);
  }

  NOTIFYICONDATAW iconData(HWND hwnd) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconID;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kIconMessage;
    std::lock_guard lock(mu);
    if (pendingIcon_ != nullptr) {
      if (icon_ != nullptr && icon_ != pendingIcon_) retired_ = icon_;
      icon_ = pendingIcon_;
      pendingIcon_ = nullptr;
    }
    nid.hIcon = icon_ != nullptr ? icon_ : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    const std::wstring tip = tooltip_.empty() ? std::wstring(L"Vantro Server") : tooltip_;
    const size_t n = std::min(tip.size(), std::size(nid.szTip) - 1);
    std::memcpy(nid.szTip, tip.data(), n * sizeof(wchar_t));
    nid.szTip[n] = L'\0';
    return nid;
  }

  void addIcon(HWND hwnd) {
    NOTIFYICONDATAW nid = iconData(hwnd);
    Shell_NotifyIconW(NIM_ADD, &nid);
    nid.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &nid);
  }

  void updateIcon(HWND hwnd) {
    NOTIFYICONDATAW nid = iconData(hwnd);
    Shell_NotifyIconW(NIM_MODIFY, &nid);
    HICON retired = nullptr;
    {
      std::lock_guard lock(mu);
      retired = retired_;
      retired_ = nullptr;
    }
    if (retired != nullptr) DestroyIcon(retired);
  }

  void removeIcon(HWND hwnd) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconID;
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  void showMenu(HWND hwnd) {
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
    POINT pt{};
    GetCursorPos(&pt);
    // Without this the menu stays open when the user clicks elsewhere.
    SetForegroundWindow(hwnd);
    UINT cmd = static_cast<UINT>(
        TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, hwnd, nullptr));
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

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kIconMessage:
        switch (LOWORD(lp)) {
          case WM_CONTEXTMENU:
          case WM_LBUTTONUP:
          case NIN_SELECT:
          case NIN_KEYSELECT:
            showMenu(hwnd);
            break;
          default:
            break;
        }
        return 0;
      case kUpdateMessage:
        updateIcon(hwnd);
        return 0;
      case kQuitMessage:
        removeIcon(hwnd);
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        // Explorer restarted: the icon has to be added again.
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
          addIcon(hwnd);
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
  HICON icon_ = nullptr;         // shown; owned by the window's thread
  HICON pendingIcon_ = nullptr;  // set by setIcon, taken by the next update
  HICON retired_ = nullptr;      // replaced, destroyed after the shell let go of it
  std::function<void(TrayItem)> handler_;
};

}  // namespace

TrayFacility& systemTray() {
  static WinTray tray;
  return tray;
}

}  // namespace vantro
