// What readFile does with links, FIFOs and devices, and the standard
// descriptors held open for a process started without them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "read_file_cases.h"

namespace fs = std::filesystem;
using vantro::fixtures::expectReads;
using vantro::fixtures::fileOf;

namespace {

TEST(ReadFile, FollowsLinksButRefusesFifosAndDevices) {
  expectReads({
      {"a link to a regular file",
       [](auto& p, auto& d) {
         fileOf((d / "target").string(), 10);
         fs::create_symlink(d / "target", p);
       },
       100, true, 0, ""},
      // Without the type check, these block for ever or grow without end.
      {"a FIFO without a writer", [](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 100, false, EINVAL,
       "not a regular file"},
      {"a link to /dev/zero", [](auto& p, auto&) { fs::create_symlink("/dev/zero", p); }, 100, false, EINVAL,
       "not a regular file"},
      {"a link to /dev/urandom", [](auto& p, auto&) { fs::create_symlink("/dev/urandom", p); }, 100, false, EINVAL,
       "not a regular file"},
  });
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
