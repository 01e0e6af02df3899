#pragma once
// The notification-area icon with its tooltip and menu. The message loop owns
// the thread that runs it; everything else may be called from any thread.
// Titles and tooltips are UTF-8 and reach the menu as they stand (an "&"
// marks a mnemonic where the platform has them).
#include <cstdint>
#include <functional>
#include <string_view>

namespace vantro {

// Names a menu item for the rest of the run.
using TrayItem = int;

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;

  // Runs the tray's message loop on the calling thread until quit(). Once the
  // icon exists, ready runs once on a thread of its own; run returns only
  // after ready has returned and exit has run. When quit() came first, ready
  // is not run at all.
  virtual void run(std::function<void()> ready, std::function<void()> exit) = 0;

  // Ends the message loop. Idempotent; callable from any thread, also before run().
  virtual void quit() noexcept = 0;

  // Replaces the icon by the one in an icon (ICO) file's bytes.
  virtual void setIcon(std::string_view ico) = 0;
  virtual void setTooltip(std::string_view text) = 0;

  // Appends an item to the menu; tooltip may be empty.
  virtual TrayItem addItem(std::string_view title, std::string_view tooltip) = 0;
  // Appends an item that carries a check mark.
  virtual TrayItem addCheckItem(std::string_view title, std::string_view tooltip, bool checked) = 0;
  virtual void addSeparator() = 0;

  virtual void setTitle(TrayItem item, std::string_view title) = 0;
  virtual void setEnabled(TrayItem item, bool enabled) = 0;
  virtual void setChecked(TrayItem item, bool checked) = 0;
  virtual void setVisible(TrayItem item, bool visible) = 0;

  // Where clicks go: handler runs on a facility thread with the clicked item
  // and must return quickly (it hands the click on). Set before run().
  virtual void onClick(std::function<void(TrayItem)> handler) = 0;

  // Called (on a facility thread, quickly) when the system switches between
  // its light and dark look, where it says so. Set before run().
  virtual void onThemeChange(std::function<void()> handler) { (void)handler; }
};

// A point on the screen, in pixels; left of or above the primary monitor is negative.
struct ScreenPoint {
  int x = 0;
  int y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// Where a notification-area event of the shell's version 4 protocol happened:
// its wParam carries the x in the low 16 bits and the y in the next 16, each
// signed. For an event from the keyboard this is the icon, not the pointer.
inline ScreenPoint iconEventPoint(uint64_t wParam) noexcept {
  return {static_cast<int16_t>(static_cast<uint16_t>(wParam & 0xffff)),
          static_cast<int16_t>(static_cast<uint16_t>((wParam >> 16) & 0xffff))};
}

// The tray of this system: the notification area on Windows; elsewhere a
// headless stand-in whose loop only waits for quit(). Lives for the whole process.
TrayFacility& systemTray();

}  // namespace vantro
