#pragma once
// The process-wide line logger and the console writer.
//
// Log lines carry a time-of-day prefix and are written whole, one write each,
// so lines from several threads never interleave. Console lines (the start-up
// summary) carry no prefix. Before setupLog() has opened the log file, log
// lines go to standard error and console lines to standard output; afterwards
// both go to the log file and standard output.
#include <functional>
#include <string>
#include <string_view>

namespace vantro {

// Writes one log line: "HH:MM:SS " + msg + "\n". Thread-safe.
void logLine(std::string_view msg);

// Joins its arguments with single spaces and logs them as one line.
template <class... Parts>
void logParts(const Parts&... parts) {
  std::string line;
  ((line.append(line.empty() ? "" : " ").append(std::string_view(parts))), ...);
  logLine(line);
}

// Writes text as it stands to the console writer (no prefix, no line end added).
void consoleWrite(std::string_view text);

// Prepares the data folder, rotates and opens the log file, writes the run's
// separator and routes console and log output through the tee writer.
// Leaves the outputs as they were when the file cannot be opened, and returns
// why (the folder or the file named); empty on success.
std::string setupLog(const std::string& dataDir);

// The log file's path for a data folder.
std::string logPath(const std::string& dataDir);

// Tests: replaces where log lines go (an empty function restores the default).
void setLogSinkForTest(std::function<void(std::string_view line)> sink);

}  // namespace vantro
