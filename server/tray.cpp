/*
 * Blocks until SIGINT or SIGTERM arrives; both signals must already be blocked in every thread for
 * sigwait to collect them reliably.
 */
#include "tray.h"

#include <signal.h>

#include <cstdlib>

#include "log.h"

namespace vantro {

void runUI(App&, Runner&, bool) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

void fatal(const std::string& message) {
  logParts("Error:", message);
  std::exit(1);
}

void alreadyRunning(int64_t) {}

void openURL(const std::string&) {}

}  // namespace vantro
