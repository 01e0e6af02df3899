// The line logger and the log file: line shape, whole-line writes, rotation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "support/tempdir.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;

bool matches(const std::string& text, const char* pattern) { return std::regex_match(text, std::regex(pattern)); }

constexpr uintmax_t kRotateAbove = 1048576;
const std::regex kSeparator(R"(\n--- (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\n)");

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using fixtures::TempDir;

// Standard output is part of the tee; tests that log a lot keep it quiet by
// taking it into a file of gtest's for as long as they last.
class QuietStdout {
 public:
  QuietStdout() { ::testing::internal::CaptureStdout(); }
  ~QuietStdout() { ::testing::internal::GetCapturedStdout(); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
};

// Whether a separator's stamp is the local time of the moment around now.
bool stampIsNow(const std::smatch& m) {
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  tm.tm_isdst = -1;
  const std::time_t stamp = std::mktime(&tm);
  return std::abs(std::difftime(std::time(nullptr), stamp)) < 5;
}

TEST(LogLine, TimeOfDayPrefixAndSpaceJoinedParts) {
  std::vector<std::string> lines;
  setLogSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  logLine("Stopping");
  logParts("Error:", "port taken");
  logParts("Roon:", std::string("connected"), "to", "core");
  setLogSinkForTest({});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(matches(lines[0], R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d Stopping\n)")) << lines[0];
  EXPECT_EQ(lines[1].substr(8), " Error: port taken\n");
  EXPECT_EQ(lines[2].substr(8), " Roon: connected to core\n");

  // The prefix is the local time of day.
  std::time_t t = std::time(nullptr);
  const std::tm tm = *std::localtime(&t);
  const int secs = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  const int logged =
      std::stoi(lines[0].substr(0, 2)) * 3600 + std::stoi(lines[0].substr(3, 2)) * 60 + std::stoi(lines[0].substr(6, 2));
  const int apart = std::abs(secs - logged);
  EXPECT_LE(std::min(apart, 86400 - apart), 5);
}

TEST(SetupLog, RotatesOnlyAboveOneMebibyte) {
  struct Case {
    const char* name;
    uintmax_t size;
    bool rotated;
  };
  const Case cases[] = {
      {"exactly 1 MiB is appended to", kRotateAbove, false},
      {"one byte more is rotated", kRotateAbove + 1, true},
      {"a small file is appended to", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir.path() / "vantro-server.log";
    const fs::path old = dir.path() / "vantro-server.old.log";
    const std::string before(c.size, 'a');
    std::ofstream(log, std::ios::binary) << before;
    std::ofstream(old, std::ios::binary) << "older generation\n";

    setupLog(dir.path().string());
    const std::string now = readAll(log);
    std::string tail;  // outlives m, which points into it
    std::smatch m;
    if (c.rotated) {
      EXPECT_EQ(readAll(old), before) << "the previous log replaces the older generation";
      ASSERT_TRUE(std::regex_match(now, m, kSeparator)) << now;
    } else {
      EXPECT_EQ(readAll(old), "older generation\n");
      ASSERT_GT(now.size(), before.size());
      EXPECT_EQ(now.compare(0, before.size(), before), 0);
      tail = now.substr(before.size());
      ASSERT_TRUE(std::regex_match(tail, m, kSeparator)) << tail;
    }
    EXPECT_TRUE(stampIsNow(m));
  }
}

TEST(SetupLog, CreatesFolderAndFileThenTeesConsoleAndLogLines) {
  TempDir dir;
  const fs::path data = dir.path() / "nested" / "data";
  setupLog(data.string());
  const fs::path log = data / "vantro-server.log";
  ASSERT_TRUE(fs::exists(log));
#ifndef _WIN32  // Windows has no modes: the file takes the folder's permissions
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
  EXPECT_FALSE(fs::exists(data / "vantro-server.old.log"));
  EXPECT_EQ(logPath(data.string()), log.string());

  ::testing::internal::CaptureStdout();
  consoleWrite("Settings: somewhere\n");
  logLine("Stopping");
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string text = readAll(log);
  EXPECT_TRUE(matches(text, R"(\n--- [\d-]{10} [\d:]{8}\nSettings: somewhere\n\d\d:\d\d:\d\d Stopping\n)")) << text;
  EXPECT_TRUE(matches(console, R"(Settings: somewhere\n\d\d:\d\d:\d\d Stopping\n)")) << console;
  // The log stays open until the next start, and under Wine removing a tree
  // whose inner folder holds an open file never ends: the log moves to the
  // top folder, which is left behind at worst.
  setupLog(dir.str());
}

TEST(SetupLog, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  setupLog(dir.path().string());
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  {
    QuietStdout quiet;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string filler(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logParts("thread", std::to_string(t), filler);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream in(readAll(dir.path() / "vantro-server.log"));
  std::string line;
  int count = 0;
  const std::regex shape(R"(\d\d:\d\d:\d\d thread (\d) ([a-z])\2{199})");
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("--- ", 0) == 0) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[2].str()[0], static_cast<char>('a' + std::stoi(m[1])));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(SetupLog, EachStartAppendsItsOwnSeparator) {
  TempDir dir;
  setupLog(dir.path().string());
  setupLog(dir.path().string());
  const std::string text = readAll(dir.path() / "vantro-server.log");
  EXPECT_TRUE(matches(text, R"((\n--- [\d-]{10} [\d:]{8}\n){2})")) << text;
}

}  // namespace
}  // namespace vantro
