#pragma once
// What the program asks of the user's desktop: open an address, fill the
// clipboard, show a text file, show an error, and where its own program file
// is. Windows uses its own programs and message box; elsewhere the desktop's
// helpers are used when a desktop session exists, and nothing happens otherwise.
#include <string>

namespace vantro {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Opens an address with the user's default handler. Started, not waited
  // for; every failure is ignored.
  virtual void openURL(const std::string& url) = 0;

  // Puts text on the clipboard and waits until the helper has taken it.
  // Every failure is ignored.
  virtual void copyText(const std::string& text) = 0;

  // Shows a text file (the log) in an editor. Started, not waited for; every
  // failure is ignored.
  virtual void showFile(const std::string& path) = 0;

  // Shows an error to the user and returns once it has been dismissed.
  virtual void showError(const std::string& message) = 0;

  // The full path of the running program file. Returns the error text,
  // empty on success.
  virtual std::string programPath(std::string& out) = 0;
};

// The desktop of this system. Lives for the whole process; thread-safe.
Desktop& systemDesktop();

}  // namespace vantro
