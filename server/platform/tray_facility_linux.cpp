// A tray without a notification area: the menu and icon go nowhere, and the
// loop only waits for quit(), so the status refresh and the signal handling
// behave as they do on a desktop.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/tray_facility.h"

namespace vantro {
namespace {

class HeadlessTray final : public TrayFacility {
 public:
  void run(std::function<void()> ready, std::function<void()> exit) override {
    std::thread readyThread;
    {
      std::unique_lock lock(mu);
      if (!quitting) {
        readyThread = std::thread([r = std::move(ready)] {
          if (r) r();
        });
        cv.wait(lock, [this] { return quitting; });
      }
    }
    if (readyThread.joinable()) readyThread.join();
    if (exit) exit();
  }

  void quit() noexcept override {
    {
      std::lock_guard lock(mu);
      quitting = true;
    }
    cv.notify_all();
  }

  void setIcon(std::string_view) override {}
  void setTooltip(std::string_view) override {}
  TrayItem addItem(std::string_view, std::string_view) override { return next++; }
  TrayItem addCheckItem(std::string_view, std::string_view, bool) override { return next++; }
  void addSeparator() override {}
  void setTitle(TrayItem, std::string_view) override {}
  void setEnabled(TrayItem, bool) override {}
  void setChecked(TrayItem, bool) override {}
  void setVisible(TrayItem, bool) override {}
  void onClick(std::function<void(TrayItem)>) override {}

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool quitting = false;
  std::atomic<TrayItem> next{1};
};

}  // namespace

TrayFacility& systemTray() {
  static HeadlessTray tray;
  return tray;
}

}  // namespace vantro
