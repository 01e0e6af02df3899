// What readFile takes and what it refuses: only regular files of bounded size,
// so a data file swapped for a FIFO or a device cannot hang or flood start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/files.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using vantro::readFile;

namespace {

struct Case {
  const char* name;
  std::function<void(const std::string& path, const fs::path& dir)> make;
  size_t maxBytes;
  bool ok;
  int err;          // the errno reported when refused
  const char* why;  // the text reported when refused
};

void fileOf(const std::string& path, size_t bytes) { std::ofstream(path, std::ios::binary) << std::string(bytes, 'x'); }

TEST(ReadFile, TakesOnlyRegularFilesOfBoundedSize) {
  const Case cases[] = {
      {"a regular file", [](auto& p, auto&) { fileOf(p, 100); }, 100, true, 0, ""},
      {"an empty file", [](auto& p, auto&) { fileOf(p, 0); }, 100, true, 0, ""},
      {"a link to a regular file",
       [](auto& p, auto& d) {
         fileOf((d / "target").string(), 10);
         fs::create_symlink(d / "target", p);
       },
       100, true, 0, ""},
      {"one byte over the limit", [](auto& p, auto&) { fileOf(p, 101); }, 100, false, EFBIG, "larger than 100 bytes"},
      {"over the default limit", [](auto& p, auto&) { fileOf(p, vantro::kMaxReadFile + 1); }, vantro::kMaxReadFile,
       false, EFBIG, "larger than 1048576 bytes"},
      {"a missing file", [](auto&, auto&) {}, 100, false, ENOENT, "No such file or directory"},
      // Without the type check, these block for ever or grow without end.
      {"a FIFO without a writer", [](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 100, false, EINVAL,
       "not a regular file"},
      {"a link to /dev/zero", [](auto& p, auto&) { fs::create_symlink("/dev/zero", p); }, 100, false, EINVAL,
       "not a regular file"},
      {"a link to /dev/urandom", [](auto& p, auto&) { fs::create_symlink("/dev/urandom", p); }, 100, false, EINVAL,
       "not a regular file"},
      {"a folder", [](auto& p, auto&) { fs::create_directory(p); }, 100, false, EINVAL, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantro::fixtures::TempDir tmp;
    const std::string path = (tmp.path() / "config.json").string();
    c.make(path, tmp.path());
    std::string out = "left over";
    int err = 0;
    std::string why;
    EXPECT_EQ(readFile(path, out, &err, &why, c.maxBytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.size(), fs::file_size(path));
    } else {
      EXPECT_EQ(err, c.err);
      EXPECT_EQ(why, c.why);
    }
  }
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

// A process started with standard output closed: the next file opened must not
// become descriptor 1, or everything written to standard output lands in it.
TEST(StandardDescriptors, ClosedOnesAreHeldOnDevNull) {
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE(closed);
    EXPECT_EXIT(
        {
          ::close(closed);
          vantro::holdStandardDescriptors();
          const int fd = ::open("/dev/null", O_RDONLY);
          struct stat st{};
          const bool held = ::fstat(closed, &st) == 0 && S_ISCHR(st.st_mode);
          std::_Exit(fd > 2 && held ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  // Open ones are left as they are.
  struct stat before{}, after{};
  ASSERT_EQ(::fstat(2, &before), 0);
  vantro::holdStandardDescriptors();
  ASSERT_EQ(::fstat(2, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace
