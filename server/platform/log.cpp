#include "platform/log.h"

#include <ctime>
#include <memory>
#include <mutex>

#include "platform/files.h"
#include "platform/host.h"

namespace vantro {
namespace {

std::mutex logMu;  // serialises whole lines; the tee writer itself takes no lock
std::unique_ptr<AppendFile> logFile;  // once setupLog() has opened it
std::function<void(std::string_view)> testSink;

// The tee writer: every sink in order, each failure ignored.
void teeWrite(std::string_view data) noexcept {
  if (logFile) logFile->write(data);
  writeStd(StdStream::out, data);
}

std::string formatNow(const char* format) {
  const std::tm tm = localTime(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

void logLine(std::string_view msg) {
  std::string line = formatNow("%H:%M:%S");
  line.reserve(line.size() + msg.size() + 2);
  line.append(" ").append(msg).append("\n");
  std::lock_guard lock(logMu);
  if (testSink) {
    testSink(line);
  } else if (logFile) {
    teeWrite(line);
  } else {
    writeStd(StdStream::err, line);
  }
}

void consoleWrite(std::string_view text) {
  std::lock_guard lock(logMu);
  if (logFile) {
    teeWrite(text);
  } else {
    writeStd(StdStream::out, text);
  }
}

std::string logPath(const std::string& dataDir) { return joinPath(dataDir, "vantro-server.log"); }

std::string setupLog(const std::string& dataDir) {
  const std::string path = logPath(dataDir);
  if (std::string err = makeDirs(dataDir); !err.empty()) return err;
  if (auto size = fileSize(path); size && *size > 1048576) {
    // A failed move leaves the old file to be appended to.
    renameFile(path, path.substr(0, path.size() - 4) + ".old.log");
  }
  std::string why;
  auto file = openAppend(path, &why);
  if (!file) return why;
  file->write("\n--- " + formatNow("%Y-%m-%d %H:%M:%S") + "\n");

  std::lock_guard lock(logMu);
  logFile = std::move(file);
  return {};
}

void setLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logMu);
  testSink = std::move(sink);
}

}  // namespace vantro
