/*
 * Runs the tray icon and its menu, and holds the text, autostart and theme helpers they use. runUI
 * connects the facility's callbacks to a Tray; once the icon is ready, trayReady builds the menu
 * and starts one background thread. Clicks, theme changes and refresh requests only leave a note
 * under the lock, and loop() takes them one at a time, calling handle() or refresh() with the lock
 * released. Menu handles and the last shown values therefore need no lock of their own. Shutdown
 * must stop that thread before the Tray goes away.
 */
#include "desktop/tray.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/app.h"
#include "core/version.h"
#include "desktop/tray_icon.h"
#include "platform/desktop.h"
#include "platform/host.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "util/text.h"

namespace vantro {
namespace {

// The byte length of the code point that starts at i. A byte that does not
// start a well-formed sequence counts as a code point of its own, so a
// broken text is cut between bytes rather than inside a character.
size_t codePointLength(std::string_view s, size_t i) noexcept {
  const Utf8Char d = decodeUTF8(s, i);
  return d.valid ? d.len : 1;
}

}  // namespace

// With most = 5, "A & B song" has ten code points, so four are kept and the ellipsis makes "A &
// …"; doubling then gives "A && …".
std::string menuText(std::string_view text, size_t most) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += codePointLength(text, i)) ++count;

  std::string cut;
  if (count > most) {
    size_t keep = most > 0 ? most - 1 : 0;
    size_t end = 0;
    // keep is below count here, so end can't run past the text.
    for (size_t k = 0; k < keep; ++k) end += codePointLength(text, end);
    cut.assign(text.substr(0, end));
    cut += "\u2026";
  } else {
    cut.assign(text);
  }

  std::string out;
  out.reserve(cut.size() + 4);
  for (char c : cut) {
    out.push_back(c);
    if (c == '&') out.push_back('&');
  }
  return out;
}

std::string tooltipText(std::string_view text, size_t most) {
  // An invalid byte becomes U+FFFD, one unit, when the text is widened.
  auto units = [](size_t len) -> size_t { return len == 4 ? 2 : 1; };
  // With most = 4, "ab", an emoji and "cd" make 6 units. Three are free beside the ellipsis; the
  // emoji would bring the two used to 4, so the result is "ab…", one unit short rather than a
  // split character.
  size_t total = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = codePointLength(text, i);
    total += units(len);
    i += len;
  }
  if (total <= most) return std::string(text);
  // Besides leaving no room for the ellipsis, zero would make most - 1 below wrap around to a huge
  // number.
  if (most == 0) return {};
  // Room for the ellipsis (one unit) after the characters kept.
  size_t end = 0;
  size_t used = 0;
  while (end < text.size()) {
    const size_t len = codePointLength(text, end);
    if (used + units(len) > most - 1) break;
    used += units(len);
    end += len;
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

// ---- Start with Windows and the taskbar theme ------------------------------

bool autostartOn(Registry& reg) {
  RegValue v;
  // The registry calls return an error text, so empty means success.
  if (!reg.read(kRunKey, kRunValue, v).empty()) return false;
  return v.type == RegType::Text || v.type == RegType::ExpandText;
}

bool autostartOn() { return autostartOn(systemRegistry()); }

bool runValueNames(std::string_view command, std::string_view programPath) {
  command = trimSpace(command);
  // Answering yes makes refreshAutostart leave such a value untouched.
  if (command.find('%') != std::string_view::npos) return true;
  auto sameName = [](std::string_view a, std::string_view b) {
    std::string x(a), y(b);
    for (char& c : x) c = c == '/' ? '\\' : c;
    for (char& c : y) c = c == '/' ? '\\' : c;
    return equalFold(x, y);
  };
  // The program is what stands between the quotes, and arguments after them are ignored. Without a
  // closing quote the whole rest is compared.
  if (!command.empty() && command.front() == '"') {
    const size_t close = command.find('"', 1);
    return sameName(command.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1),
                    programPath);
  }
  // Unquoted, a path with blanks cannot be told from a path and its
  // arguments: the whole command counts, and so does what comes before a blank.
  if (sameName(command, programPath)) return true;
  // For C:\My App\v.exe -x this tries "C:\My" first and then "C:\My App\v.exe", which matches.
  for (size_t blank = command.find(' '); blank != std::string_view::npos; blank = command.find(' ', blank + 1)) {
    if (sameName(command.substr(0, blank), programPath)) return true;
  }
  return false;
}

std::string refreshAutostart(Registry& reg, Desktop& desk, bool& rewritten) {
  rewritten = false;
  RegValue v;
  // No readable value means that start at sign-in is off; writing one here would turn it on
  // against the user's choice.
  if (!reg.read(kRunKey, kRunValue, v).empty()) return {};
  if (v.type != RegType::Text && v.type != RegType::ExpandText) return {};
  std::string path;
  if (std::string err = desk.programPath(path); !err.empty()) return err;
  if (runValueNames(v.text, path)) return {};
  if (std::string err = setAutostart(reg, desk, true); !err.empty()) return err;
  // Set only after the write succeeded, so the caller does not log a replacement that failed.
  rewritten = true;
  return {};
}

std::string setAutostart(Registry& reg, Desktop& desk, bool on) {
  if (!on) return reg.remove(kRunKey, kRunValue);
  std::string path;
  if (std::string err = desk.programPath(path); !err.empty()) return err;
  // Quoted, so that a path with blanks (under "Program Files") still starts the program.
  return reg.writeText(kRunKey, kRunValue, "\"" + path + "\"");
}

std::string setAutostart(bool on) { return setAutostart(systemRegistry(), systemDesktop(), on); }

bool darkTaskbar(Registry& reg) {
  RegValue v;
  if (!reg.read(kThemeKey, kThemeValue, v).empty()) return true;
  if (v.type != RegType::Dword && v.type != RegType::Qword) return true;
  return v.number == 0;
}

bool darkTaskbar() { return darkTaskbar(systemRegistry()); }

// ---- Desktop helpers -------------------------------------------------------

void openURL(const std::string& url) { systemDesktop().openURL(url); }

void copyText(const std::string& text) { systemDesktop().copyText(text); }

void alreadyRunning(int64_t port) { openURL("http://localhost:" + std::to_string(port) + "/settings"); }

void fatal(Desktop& desk, const std::string& message) {
  logParts("Error:", message);
  desk.showError(message);
  // _Exit runs no destructors or exit handlers and need not write out buffered output, so the
  // streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

void fatal(const std::string& message) { fatal(systemDesktop(), message); }

// ---- The tray menu ---------------------------------------------------------

TraySources traySources(NowPlaying& app) {
  // The functions hold app by reference, so it must outlive the tray. The labels are copied once,
  // while the other values are asked for anew at each call.
  TraySources s;
  s.current = [&app] { return app.current(""); };
  s.conf = [&app] { return app.conf(); };
  for (const auto& id : app.sourceIDs()) s.labels.push_back(app.label(id));
  s.statusLines = [&app] {
    std::vector<std::optional<std::string>> out;
    const auto on = app.enabledSources();
    for (const auto& id : app.sourceIDs()) {
      // A source that is off gets an empty entry instead of being left out, so that entry i keeps
      // belonging to labels[i].
      if (std::find(on.begin(), on.end(), id) == on.end()) out.emplace_back();
      else out.emplace_back(app.statusLine(id));
    }
    return out;
  };
  s.baseURL = [&app] { return baseURL(app.conf().Port); };
  return s;
}

Tray::Tray(TrayFacility& fac, Desktop& desk, Registry& reg, TraySources src, std::chrono::milliseconds tick)
    : fac_(fac), desk_(desk), reg_(reg), src_(std::move(src)), tick_(tick) {}

Tray::~Tray() { stop(); }

void Tray::trayReady(bool openSettings) {
  fac_.setTooltip(kAppName);

  items_.nowPlaying = fac_.addItem("Nothing playing", "");
  // Status lines only show text, so they are disabled; handle() has no action for them.
  fac_.setEnabled(items_.nowPlaying, false);
  for (const auto& label : src_.labels) {
    items_.sources.push_back(fac_.addItem(label + ": \u2026", ""));
    fac_.setEnabled(items_.sources.back(), false);
  }
  fac_.addSeparator();
  items_.openDisplay = fac_.addItem("Open display", "The browser display of this feed");
  std::string settingsTip;
  for (const auto& label : src_.labels) settingsTip += label + ", ";
  items_.settings = fac_.addItem("Settings\u2026", settingsTip + "port");
  items_.copyURL = fac_.addItem("Copy feed URL", "");
  fac_.addSeparator();
  // The Run value is brought up to date before the mark is read, so the new item shows the state
  // after any rewrite. A failure is only logged and the menu is built all the same.
  bool rewritten = false;
  if (std::string err = refreshAutostart(reg_, desk_, rewritten); !err.empty()) {
    logParts("Start with Windows:", err);
  } else if (rewritten) {
    logLine("Start with Windows: now starts this copy of the program");
  }
  autostartChecked_ = autostartOn(reg_);
  items_.autostart = fac_.addCheckItem("Start with Windows", "Run Vantro Server when you sign in", autostartChecked_);
  items_.openLog = fac_.addItem("Open log", "");
  fac_.addSeparator();
  items_.quit = fac_.addItem("Quit Vantro Server", "");

  // Has to come after all items exist, since it sets their titles, and before the thread starts,
  // since both use the same unlocked fields.
  refresh();
  if (openSettings) desk_.openURL(src_.baseURL() + "/settings");

  std::lock_guard lock(mu);
  // stop() may already have been called, and then no thread may start, as nobody would join it. A
  // second call does not start a second thread either.
  if (stopping_ || running_) return;
  // Set before the thread exists, so waitIdle can't take a task that is just starting for one that
  // has ended.
  running_ = true;
  task_ = std::thread([this] { loop(); });
}

// The notifications below are made while the lock is held: a click on Quit
// can end runUI, which destroys the Tray, and it may only do so once the
// clicking thread has let go of the condition variable.
void Tray::click(TrayItem item) {
  std::lock_guard lock(mu);
  clicks_.push_back(item);
  cv.notify_all();
}

void Tray::tickNow() {
  std::lock_guard lock(mu);
  // A flag and not a counter: several requests made before the task gets to them end in a single
  // refresh.
  tickWanted_ = true;
  cv.notify_all();
}

void Tray::themeChanged() {
  std::lock_guard lock(mu);
  themeWanted_ = true;
  cv.notify_all();
}

void Tray::waitIdle() {
  std::unique_lock lock(mu);
  // busy_ covers the event that has left the queue but is still being handled. A task that is not
  // running counts as idle, so the wait ends after Quit even with clicks left over.
  idle.wait(lock, [this] { return !running_ || (clicks_.empty() && !tickWanted_ && !themeWanted_ && !busy_); });
}

void Tray::stop() {
  {
    std::lock_guard lock(mu);
    stopping_ = true;
    cv.notify_all();
  }
  // Joined without the lock, because loop() needs it to finish. The thread check keeps the event
  // task from joining itself.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void Tray::loop() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + tick_;
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait_until(lock, next, [this] { return stopping_ || !clicks_.empty() || tickWanted_ || themeWanted_; });
    // Checked before the queue, so events still waiting when stop() is called are not handled.
    if (stopping_) break;

    // One event per round: clicks come first, then a theme change, then a requested refresh, then
    // the periodic one.
    bool isClick = !clicks_.empty();
    TrayItem item = -1;
    if (isClick) {
      item = clicks_.front();
      clicks_.pop_front();
    } else if (themeWanted_) {
      themeWanted_ = false;
      // Makes the refresh below read the theme from the registry again.
      themeRead_ = false;
    } else if (tickWanted_) {
      tickWanted_ = false;
    } else {
      auto now = Clock::now();
      if (now < next) continue;
      // A tick that could not be taken in time is dropped, not queued up.
      next += tick_;
      // With a 2 s tick due at 10 s, a round at 10.1 s sets the next to 12 s and keeps the rhythm.
      // A round at 15 s finds 12 s already past and sets 17 s.
      if (next <= now) next = now + tick_;
    }

    busy_ = true;
    // Shell and registry calls can take time; with the lock released, click() and the other
    // senders still return at once.
    lock.unlock();
    // Only a click can end the loop; each other event leads to a refresh and yields false.
    bool quit = isClick ? handle(item) : (refresh(), false);
    lock.lock();
    busy_ = false;
    if (quit) break;
    idle.notify_all();
  }
  // Also reached through Quit, which skips the notification in the loop, so waiters are woken
  // here.
  running_ = false;
  idle.notify_all();
}

bool Tray::handle(TrayItem item) {
  if (item == items_.quit) {
    fac_.quit();
    return true;
  }
  if (item == items_.openLog) {
    desk_.showFile(logPath(src_.conf().dataDir));
  } else if (item == items_.autostart) {
    // The click asks for the opposite of the mark the menu shows now.
    if (std::string err = setAutostart(reg_, desk_, !autostartChecked_); !err.empty()) {
      logParts("Start with Windows:", err);
    }
    // The mark shows what the registry holds, whatever the write did.
    autostartChecked_ = autostartOn(reg_);
    fac_.setChecked(items_.autostart, autostartChecked_);
  } else if (item == items_.copyURL) {
    desk_.copyText(src_.baseURL() + "/now");
  } else if (item == items_.settings) {
    desk_.openURL(src_.baseURL() + "/settings");
  } else if (item == items_.openDisplay) {
    desk_.openURL(src_.baseURL() + "/display");
  }
  return false;
}

void Tray::refresh() {
  const Track t = src_.current();
  const bool active = t.State == "playing" || t.State == "paused";

  // Every state other than playing and paused shares the idle icon. lastIconState_ starts out
  // empty and matches none of them, so the first refresh always hands over an icon.
  const std::string iconState = active ? t.State : "idle";
  if (!themeRead_) {
    dark_ = darkTaskbar(reg_);
    themeRead_ = true;
  }
  const bool dark = dark_;
  // Drawing and handing over the icon is the costly part: only on a change.
  if (iconState != lastIconState_ || dark != lastDark_) {
    lastIconState_ = iconState;
    lastDark_ = dark;
    fac_.setIcon(trayIcon(iconState, dark));
  }

  // Used for both the menu line, cut to 60 code points, and the tooltip. There the program name
  // and the line break take 14 of the 127 units, which leaves 113 for this text.
  std::string playing = "Nothing playing";
  if (active) {
    playing = t.text();
    if (t.State == "paused") playing += " (paused)";
  }
  fac_.setTitle(items_.nowPlaying, menuText(playing, 60));
  // The shell redraws the tooltip on every hand-over: only on a change.
  if (std::string tip = tooltipText(std::string(kAppName) + "\n" + playing); tip != lastTooltip_) {
    lastTooltip_ = tip;
    fac_.setTooltip(tip);
  }

  const auto lines = src_.statusLines();
  bool anyOn = false;
  for (size_t i = 0; i < items_.sources.size(); ++i) {
    const TrayItem item = items_.sources[i];
    // The size check guards against fewer lines than items; a source without a line is hidden, not
    // removed, so its handle stays usable when it is turned on.
    if (i < lines.size() && lines[i]) {
      anyOn = true;
      fac_.setTitle(item, menuText(src_.labels[i] + ": " + *lines[i], 60));
      fac_.setVisible(item, true);
    } else {
      fac_.setVisible(item, false);
    }
  }
  // With every row hidden, the first one is borrowed for the hint. The loop above retitles or
  // hides it again as soon as a source is on.
  if (!anyOn && !items_.sources.empty()) {
    fac_.setTitle(items_.sources.front(), "No sources on: open Settings");
    fac_.setVisible(items_.sources.front(), true);
  }
}

// ---- The tray's life -------------------------------------------------------

void runUI(TrayFacility& fac, Desktop& desk, Registry& reg, TraySources src, bool created,
           std::chrono::milliseconds tick) {
  // Declared before the Tray and so destroyed after it; its callback touches only fac, not the
  // Tray.
  InterruptWatch interrupt([&fac] { fac.quit(); });
  Tray tray(fac, desk, reg, std::move(src), tick);
  // The callbacks are in place before run(), so a click on the finished menu finds its receiver.
  fac.onClick([&tray](TrayItem item) { tray.click(item); });
  fac.onThemeChange([&tray] { tray.themeChanged(); });
  fac.run([&tray, created] { tray.trayReady(created); }, [] {});
  // The event task is ended first, and then the callbacks are cleared, because they refer to a
  // Tray that is destroyed on return.
  tray.stop();
  fac.onClick({});
  fac.onThemeChange({});
}

void runUI(NowPlaying& app, bool created) {
  runUI(systemTray(), systemDesktop(), systemRegistry(), traySources(app), created);
}

}  // namespace vantro
