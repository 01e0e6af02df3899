/*
 * Gives the tray tests in-memory replacements for the tray facility, the desktop and the registry,
 * plus a set of program data for the tray to read. The tray under test calls the interface
 * methods, which change or record state under the object's own mutex, and the test reads copies of
 * that state through the extra accessors. FakeTray::run blocks as a real message loop would,
 * running the ready callback on a second thread until quit is called. Registered handlers are
 * called without the mutex held, so they may call back into the fake.
 */
#pragma once
// Recording stand-ins for the desktop seams: a tray that keeps its menu in
// memory and lets a test click, a desktop that records what it was asked to
// open, and an in-memory registry.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "support/settings.h"
#include "core/track.h"
#include "desktop/tray.h"
#include "platform/desktop.h"
#include "platform/registry.h"
#include "platform/tray_facility.h"

namespace vantro::testing {

// One row of the menu. Its position in FakeTray::entries is the TrayItem handle, and separators
// take up a position too.
struct FakeEntry {
  bool separator = false;
  bool checkItem = false;
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool checked = false;
  bool visible = true;
};

class FakeTray final : public TrayFacility {
 public:
  // Blocks the caller until quit, then waits for ready to finish and calls exit last. If quit came
  // first, ready is never started and only exit runs.
  void run(std::function<void()> ready, std::function<void()> exit) override {
    std::thread readyThread;
    {
      std::unique_lock lock(mu);
      ++runs;
      if (!quitting) {
        readyThread = std::thread([this, r = std::move(ready)] {
          r();
          std::lock_guard l(mu);
          readyDone = true;
          cv.notify_all();
        });
        // The wait gives up mu, so the ready thread can add items and take clicks meanwhile. The
        // predicate also covers a quit that arrives before the wait begins.
        cv.wait(lock, [this] { return quitting; });
      }
    }
    // Joined only after mu is released: the ready thread needs mu to set readyDone, and joining
    // under the lock would hang both.
    if (readyThread.joinable()) readyThread.join();
    if (exit) exit();
  }

  void quit() noexcept override {
    std::lock_guard lock(mu);
    // Only the call that ends the loop is counted, so a second quit is harmless and leaves the
    // count at 1.
    if (!quitting) ++quits;
    quitting = true;
    cv.notify_all();
  }

  void setIcon(std::string_view ico) override {
    std::lock_guard lock(mu);
    ++iconsSet;
    icon.assign(ico);
  }
  void setTooltip(std::string_view text) override {
    std::lock_guard lock(mu);
    ++tooltipsSet;
    tooltip.assign(text);
  }
  TrayItem addItem(std::string_view title, std::string_view tip) override {
    std::lock_guard lock(mu);
    FakeEntry e;
    e.title.assign(title);
    e.tooltip.assign(tip);
    entries.push_back(e);
    // The handle is the index of the row just added: the first item gets 0, and an item added
    // after three items and a separator gets 4.
    return static_cast<TrayItem>(entries.size() - 1);
  }
  TrayItem addCheckItem(std::string_view title, std::string_view tip, bool check) override {
    std::lock_guard lock(mu);
    FakeEntry e;
    e.checkItem = true;
    e.title.assign(title);
    e.tooltip.assign(tip);
    e.checked = check;
    entries.push_back(e);
    return static_cast<TrayItem>(entries.size() - 1);
  }
  void addSeparator() override {
    std::lock_guard lock(mu);
    FakeEntry e;
    e.separator = true;
    entries.push_back(e);
  }
  // The four setters change a row in place through with(), so the row keeps its handle. A handle
  // outside the menu makes entries.at throw.
  void setTitle(TrayItem i, std::string_view t) override { with(i, [&](FakeEntry& e) { e.title.assign(t); }); }
  void setEnabled(TrayItem i, bool on) override { with(i, [&](FakeEntry& e) { e.enabled = on; }); }
  void setChecked(TrayItem i, bool on) override { with(i, [&](FakeEntry& e) { e.checked = on; }); }
  void setVisible(TrayItem i, bool on) override { with(i, [&](FakeEntry& e) { e.visible = on; }); }
  void onClick(std::function<void(TrayItem)> h) override {
    std::lock_guard lock(mu);
    handler = std::move(h);
  }
  void onThemeChange(std::function<void()> h) override {
    std::lock_guard lock(mu);
    themeHandler = std::move(h);
  }

  // What the system's switch between light and dark says to the facility.
  void changeTheme() {
    // The handler is copied under mu and called after the lock is gone. It may call setIcon or
    // another method that takes mu, and std::mutex cannot be locked twice by one thread.
    std::function<void()> h;
    {
      std::lock_guard lock(mu);
      h = themeHandler;
    }
    if (h) h();
  }

  // What a user's click does: the handler hears of it on the facility's side.
  void click(TrayItem item) {
    std::function<void(TrayItem)> h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    if (h) h(item);
  }

  // Waits until ready has returned (or gives up after a while).
  bool waitReady() {
    std::unique_lock lock(mu);
    // False means ten seconds passed without ready returning. After a success the flag stays set,
    // so later calls return at once.
    return cv.wait_for(lock, std::chrono::seconds(10), [this] { return readyDone; });
  }

  // Returns a copy, so the caller can inspect the row while the tray goes on changing the menu.
  FakeEntry entry(TrayItem i) {
    std::lock_guard lock(mu);
    return entries.at(static_cast<size_t>(i));
  }
  std::vector<FakeEntry> menu() {
    std::lock_guard lock(mu);
    return entries;
  }
  std::string tip() {
    std::lock_guard lock(mu);
    return tooltip;
  }
  std::string lastIcon() {
    std::lock_guard lock(mu);
    return icon;
  }
  int icons() {
    std::lock_guard lock(mu);
    return iconsSet;
  }
  int tooltips() {
    std::lock_guard lock(mu);
    return tooltipsSet;
  }
  int quitCount() {
    std::lock_guard lock(mu);
    return quits;
  }

 private:
  // f runs with mu held, so it must touch only the entry it is given and call none of the tray's
  // own methods.
  template <class F>
  void with(TrayItem i, F f) {
    std::lock_guard lock(mu);
    f(entries.at(static_cast<size_t>(i)));
  }

  // Guards every field below it.
  std::mutex mu;
  std::condition_variable cv;
  bool quitting = false;
  bool readyDone = false;
  int runs = 0;
  int quits = 0;
  int iconsSet = 0;
  int tooltipsSet = 0;
  std::string icon;
  std::string tooltip;
  std::vector<FakeEntry> entries;
  std::function<void(TrayItem)> handler;
  std::function<void()> themeHandler;
};

class FakeDesktop final : public Desktop {
 public:
  void openURL(const std::string& url) override {
    std::lock_guard lock(mu);
    urls.push_back(url);
  }
  void copyText(const std::string& text) override {
    std::lock_guard lock(mu);
    copied.push_back(text);
  }
  void showFile(const std::string& path) override {
    std::lock_guard lock(mu);
    files.push_back(path);
  }
  void showError(const std::string& message) override {
    // Seen by death tests, which read the child's standard error.
    std::fprintf(stderr, "message box: %s\n", message.c_str());
    std::lock_guard lock(mu);
    errors.push_back(message);
  }
  std::string programPath(std::string& out) override {
    std::lock_guard lock(mu);
    // With pathError set, the error is returned and out stays untouched. An empty string means
    // success.
    if (!pathError.empty()) return pathError;
    out = path;
    return {};
  }

  std::vector<std::string> openedURLs() {
    std::lock_guard lock(mu);
    return urls;
  }
  std::vector<std::string> copiedTexts() {
    std::lock_guard lock(mu);
    return copied;
  }
  std::vector<std::string> shownFiles() {
    std::lock_guard lock(mu);
    return files;
  }

  // Set path and pathError before another thread can call programPath: tests write them directly,
  // without mu.
  std::string path = "C:\\Program Files\\Vantro\\vantro-server.exe";
  std::string pathError;

 private:
  std::mutex mu;
  std::vector<std::string> urls, copied, files, errors;
};

// Keys must exist to be opened, as in the real registry; values are typed.
class FakeRegistry final : public Registry {
 public:
  // A missing key and a missing value give the same text, and out is written only on success.
  std::string read(std::string_view key, std::string_view name, RegValue& out) override {
    std::lock_guard lock(mu);
    auto k = keys.find(std::string(key));
    if (k == keys.end()) return "The system cannot find the file specified.";
    auto v = k->second.find(std::string(name));
    if (v == k->second.end()) return "The system cannot find the file specified.";
    out = v->second;
    return {};
  }
  std::string writeText(std::string_view key, std::string_view name, std::string_view data) override {
    std::lock_guard lock(mu);
    // A planned failure comes before the key lookup, so it is reported even for a key that doesn't
    // exist.
    if (!writeError.empty()) return writeError;
    auto k = keys.find(std::string(key));
    if (k == keys.end()) return "The system cannot find the file specified.";
    // Replaces whatever was stored under the name, including a value of another type.
    k->second[std::string(name)] = RegValue{RegType::Text, std::string(data), 0};
    ++writes;
    return {};
  }
  std::string remove(std::string_view key, std::string_view name) override {
    std::lock_guard lock(mu);
    if (!writeError.empty()) return writeError;
    auto k = keys.find(std::string(key));
    if (k == keys.end()) return "The system cannot find the file specified.";
    // Removing a value that isn't there is an error, not a silent success.
    if (k->second.erase(std::string(name)) == 0) return "The system cannot find the file specified.";
    return {};
  }

  void makeKey(const std::string& key) {
    std::lock_guard lock(mu);
    // Creates an empty key; one that already exists keeps its values.
    keys[key];
  }
  void set(const std::string& key, const std::string& name, RegValue v) {
    std::lock_guard lock(mu);
    // Test setup goes around the rules of writeText: the key is created if missing, writeError is
    // ignored and the write isn't counted.
    keys[key][name] = std::move(v);
  }
  void erase(const std::string& key, const std::string& name) {
    std::lock_guard lock(mu);
    keys[key].erase(name);
  }
  std::map<std::string, RegValue> values(const std::string& key) {
    std::lock_guard lock(mu);
    // Looking up a missing key here creates it, after which writeText to that key succeeds.
    return keys[key];
  }
  void failWrites(std::string err) {
    std::lock_guard lock(mu);
    // Affects writeText and remove but not read. An empty string lets writes succeed again.
    writeError = std::move(err);
  }
  int writeCount() {
    std::lock_guard lock(mu);
    return writes;
  }

 private:
  std::mutex mu;
  std::map<std::string, std::map<std::string, RegValue>> keys;
  std::string writeError;
  int writes = 0;
};

// What the tray reads of the program, in plain fields that a test changes
// under mu while the tray runs.
struct FakeTraySources {
  std::mutex mu;
  Track current;
  Config conf = defaultConfig();
  std::string roonStatus = "Connected to Study Core";
  Track plex;
  std::string base = "http://192.168.1.20:8765";

  // The returned functions refer to this object's fields, so it must outlive the tray that uses
  // them.
  TraySources sources() {
    TraySources s;
    s.current = reader(current);
    s.conf = reader(conf);
    // The two sources the program ships with, each line as its source words it.
    s.labels = {"Roon", "Plex"};
    s.statusLines = [this] {
      std::lock_guard l(mu);
      // One slot per label, in the same order. A slot left empty marks a source that is switched
      // off.
      std::vector<std::optional<std::string>> out(2);
      if (roonSettings(conf).Enabled) out[0] = roonStatus;
      // A non-empty error takes the place of the word "connected"; an error that is present but
      // empty does not.
      if (plexSettings(conf).Enabled) out[1] = plex.Error && !plex.Error->empty() ? *plex.Error : "connected";
      return out;
    };
    s.baseURL = reader(base);
    return s;
  }

 private:
  // A copy of one field, taken under mu as the tray's reads of the program are.
  template <class T>
  std::function<T()> reader(const T& field) {
    // The field is captured by reference, so each call returns its value at that moment, copied
    // before the lock is released.
    return [this, &field] {
      std::lock_guard l(mu);
      return field;
    };
  }
};

}  // namespace vantro::testing
