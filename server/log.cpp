#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/files.h"

namespace vantro {
namespace {

std::mutex logMu;  // serialises whole lines; the tee writer itself takes no lock
int logFd = -1;    // the log file once setupLog() has opened it
std::function<void(std::string_view)> testSink;

// Writes all of data to fd, retrying short writes; errors are dropped because
// a missing console must never stop the log file from receiving the line.
void writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The tee writer: every sink in order, each failure ignored.
void teeWrite(std::string_view data) noexcept {
  if (logFd >= 0) writeAll(logFd, data);
  writeAll(STDOUT_FILENO, data);
}

std::string timeOfDay() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

void logLine(std::string_view msg) {
  std::string line = timeOfDay();
  line.reserve(line.size() + msg.size() + 2);
  line.append(" ").append(msg).append("\n");
  std::lock_guard lock(logMu);
  if (testSink) {
    testSink(line);
  } else if (logFd >= 0) {
    teeWrite(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void consoleWrite(std::string_view text) {
  if (logFd >= 0) {
    teeWrite(text);
  } else {
    writeAll(STDOUT_FILENO, text);
  }
}

std::string logPath(const std::string& dataDir) { return joinPath(dataDir, "vantro-server.log"); }

void setupLog(const std::string& dataDir) {
  const std::string path = logPath(dataDir);
  std::error_code ec;
  makeDirs(dataDir);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 1048576) {
    std::string old = path.substr(0, path.size() - 4) + ".old.log";
    std::filesystem::rename(path, old, ec);  // a failed move leaves the old file to be appended to
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;

  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  writeAll(fd, std::string("\n--- ") + stamp + "\n");

  std::lock_guard lock(logMu);
  logFd = fd;
}

void setLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logMu);
  testSink = std::move(sink);
}

}  // namespace vantro
