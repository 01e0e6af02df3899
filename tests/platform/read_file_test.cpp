// What readFile takes and what it refuses: only regular files of bounded size,
// so a data file swapped for a FIFO or a device cannot hang or flood start-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "read_file_cases.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using vantro::readFile;
using vantro::fixtures::expectReads;
using vantro::fixtures::fileOf;

namespace {

#ifdef _WIN32
constexpr const char* kNoSuchFile = nullptr;  // the system's wording, which Wine's differs from
#else
constexpr const char* kNoSuchFile = "No such file or directory";
#endif

TEST(ReadFile, TakesOnlyRegularFilesOfBoundedSize) {
  expectReads({
      {"a regular file", [](auto& p, auto&) { fileOf(p, 100); }, 100, true, 0, ""},
      {"an empty file", [](auto& p, auto&) { fileOf(p, 0); }, 100, true, 0, ""},
      {"one byte over the limit", [](auto& p, auto&) { fileOf(p, 101); }, 100, false, EFBIG, "larger than 100 bytes"},
      {"over the default limit", [](auto& p, auto&) { fileOf(p, vantro::kMaxReadFile + 1); }, vantro::kMaxReadFile,
       false, EFBIG, "larger than 1048576 bytes"},
      {"a missing file", [](auto&, auto&) {}, 100, false, ENOENT, kNoSuchFile},
      {"a folder", [](auto& p, auto&) { fs::create_directory(p); }, 100, false, EINVAL, "not a regular file"},
  });
}

// The most a file can hold is exactly the limit.
TEST(ReadFile, AFileOfExactlyTheLimitIsRead) {
  vantro::fixtures::TempDir tmp;
  const std::string path = (tmp.path() / "history.json").string();
  fileOf(path, vantro::kMaxReadFile);
  std::string out;
  ASSERT_TRUE(readFile(path, out));
  EXPECT_EQ(out.size(), vantro::kMaxReadFile);
}

}  // namespace
