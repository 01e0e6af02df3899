#pragma once
// The desktop side of the program: the tray icon and menu with its status
// refresh, start with Windows, fatal errors, handing over to a running
// instance, opening addresses and the clipboard.
//
// The platform parts sit behind TrayFacility, Desktop and Registry
// (platform/); everything here runs against those seams, so the same menu
// logic drives the Windows notification area and the headless Linux stand-in.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <optional>
#include <vector>

#include "core/config.h"
#include "platform/tray_facility.h"
#include "core/track.h"

namespace vantro {

class NowPlaying;
class Desktop;
class Registry;

// Runs the tray icon and menu until the user chooses Quit or interrupts the
// program (see InterruptWatch), then returns. Opens the settings page once
// when `created`. On Linux there is no tray: the status refresh runs and the
// call waits for the interrupt.
void runUI(NowPlaying& app, bool created);

// Logs "Error:" with the message, shows it to the user and ends the process
// with status 1 at once, without any shutdown steps.
[[noreturn]] void fatal(const std::string& message);
// The same, showing the message through desk.
[[noreturn]] void fatal(Desktop& desk, const std::string& message);

// Shows the instance that already runs on port (opens its settings page).
void alreadyRunning(int64_t port);

// Opens an address in the user's browser, where there is a desktop to open it on.
// Started, not waited for; failures are ignored.
void openURL(const std::string& url);

// Puts text on the clipboard, where there is one. Failures are ignored.
void copyText(const std::string& text);

// Cuts text to at most `most` code points (the last one then being "…") and
// doubles every "&" so that menus show it instead of underlining a letter.
// The doubling comes after the cut, so the result may be longer than `most`.
std::string menuText(std::string_view text, size_t most);

// The most UTF-16 units a notification-area tooltip holds (without its end mark).
inline constexpr size_t kTooltipUnits = 127;

// Cuts text to at most `most` UTF-16 units, on a whole character (a character
// outside the Basic Multilingual Plane takes two), the last one then being
// "…". Tooltips show "&" as it is: nothing is doubled.
std::string tooltipText(std::string_view text, size_t most = kTooltipUnits);

// The registry key and value that start the program at sign-in.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "Vantro Server";
// The registry key and value of the taskbar theme.
inline constexpr std::string_view kThemeKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr std::string_view kThemeValue = "SystemUsesLightTheme";

// Whether a text value (REG_SZ or REG_EXPAND_SZ) named kRunValue exists,
// whatever path it holds. Any error counts as no.
bool autostartOn(Registry& reg);
bool autostartOn();

// Whether a Run value's command starts the program at programPath: its first
// word (quoted or not) is that path, compared as Windows compares file names
// (letter case and "/" against "\" do not matter). A value holding an
// environment variable (%...%) counts as naming it: it cannot be told here.
bool runValueNames(std::string_view command, std::string_view programPath);

// At start: a Run value left by a copy of the program in another folder (a
// reinstall elsewhere) is pointed at this one, so that sign-in starts the
// program that exists. No value, or one that names this program, is left as
// it is. Returns the error text of reading the path or of the write, empty
// otherwise; `rewritten` tells whether the value was replaced.
std::string refreshAutostart(Registry& reg, Desktop& desk, bool& rewritten);

// Writes the Run value (the quoted path of the running program) or deletes
// it. Returns the system's error text unchanged, empty on success; deleting
// a value that does not exist is an error.
std::string setAutostart(Registry& reg, Desktop& desk, bool on);
std::string setAutostart(bool on);

// True unless the theme value is a DWORD or QWORD other than 0; a missing key
// or value counts as a dark taskbar.
bool darkTaskbar(Registry& reg);
bool darkTaskbar();

// What the tray reads of the rest of the program, each through its own
// locked operation. Every member must be set.
struct TraySources {
  std::function<Track()> current;             // the arbitrated track, no zone
  std::function<Config()> conf;               // the current settings
  std::vector<std::string> labels;            // every source's name ("Roon"), in the list's order
  // Per source of labels: its status line for people while it is on, nothing while it is off.
  std::function<std::vector<std::optional<std::string>>()> statusLines;
  std::function<std::string()> baseURL;       // the server's base address now
};

// The sources of a running program.
TraySources traySources(NowPlaying& app);

// The tray menu: builds the items, runs the status refresh and handles the
// clicks, all on one background event task, one event at a time.
class Tray {
 public:
  Tray(TrayFacility& fac, Desktop& desk, Registry& reg, TraySources src,
       std::chrono::milliseconds tick = std::chrono::seconds(2));
  // Ends the event task (see stop).
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds the menu, refreshes the status once, opens the settings page when
  // openSettings, then starts the event task with its periodic refresh.
  // Run once, by the facility when the icon is ready (any thread).
  void trayReady(bool openSettings);

  // Hands a click on to the event task. Any thread; returns at once.
  void click(TrayItem item);

  // Asks the event task for a status refresh now. Any thread; returns at once.
  void tickNow();

  // Tells the event task that the system's light or dark look changed: the
  // theme is read again and the icon redrawn. Any thread; returns at once.
  void themeChanged();

  // Waits until the event task has handled every event handed to it so far.
  void waitIdle();

  // Ends the event task after the event in hand, and waits for it. Idempotent.
  void stop();

  // The menu's items, in the order of the menu (valid after trayReady).
  struct Items {
    TrayItem nowPlaying = -1;
    std::vector<TrayItem> sources;  // one status line per source, in the list's order
    TrayItem openDisplay = -1, settings = -1, copyURL = -1;
    TrayItem autostart = -1, openLog = -1, quit = -1;
  };
  const Items& items() const noexcept { return items_; }

 private:
  void loop();
  // Handles one click; true when it was Quit.
  bool handle(TrayItem item);
  void refresh();

  TrayFacility& fac_;
  Desktop& desk_;
  Registry& reg_;
  TraySources src_;
  std::chrono::milliseconds tick_;
  Items items_;

  // Owned by the event task (and trayReady before the task starts). The
  // theme is read at the first refresh and after each change the system
  // announces, not at every tick; the icon and the tooltip are handed over
  // only when they change.
  std::string lastIconState_;
  bool lastDark_ = false;
  bool dark_ = true;
  bool themeRead_ = false;
  std::string lastTooltip_;
  bool autostartChecked_ = false;

  // The event queue between the click senders and the event task.
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable idle;
  std::deque<TrayItem> clicks_;
  bool tickWanted_ = false;
  bool themeWanted_ = false;
  bool busy_ = false;
  bool running_ = false;  // the event task is started and has not ended
  bool stopping_ = false;
  std::thread task_;
};

// runUI against explicit seams; tick is the refresh interval.
void runUI(TrayFacility& fac, Desktop& desk, Registry& reg, TraySources src, bool created,
           std::chrono::milliseconds tick = std::chrono::seconds(2));

}  // namespace vantro
