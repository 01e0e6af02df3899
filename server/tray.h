#pragma once
// The desktop side of the program: the tray loop, fatal errors, handing over
// to a running instance, and opening addresses.
#include <cstdint>
#include <string>

namespace vantro {

class App;
class Runner;

// Runs the tray icon and menu (on Linux: no tray; the status refresh runs and
// the call waits for SIGINT or SIGTERM). Opens the settings page once when
// `created`. Returns when the program is to stop.
void runUI(App& app, Runner& runner, bool created);

// Logs "Error:" with the message, shows it to the user and ends the process with status 1.
[[noreturn]] void fatal(const std::string& message);

// Shows the instance that already runs on port (opens its settings page).
void alreadyRunning(int64_t port);

// Opens an address in the user's browser, where there is a desktop to open it on.
void openURL(const std::string& url);

}  // namespace vantro
