// Atomic replacement where files have modes and links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "files_fixture.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using vantro::writeFileAtomic;
using vantro::fixtures::FilesTest;
using vantro::fixtures::slurp;

// The chmod to 0640 makes the old file's mode differ from the 0600 passed to the second write, so
// 0640 at the end can only come from the old file.
TEST_F(FilesTest, ReplacesContentsAndKeepsTheModeOfTheOldFile) {
  const std::string p = file("config.json");
  ASSERT_EQ(writeFileAtomic(p, "{\"a\":1}", 0600), "");
  EXPECT_EQ(slurp(p), "{\"a\":1}");
  ::chmod(p.c_str(), 0640);
  ASSERT_EQ(writeFileAtomic(p, "{}", 0600), "");
  EXPECT_EQ(slurp(p), "{}");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), 1u) << "no temporary file is left behind";
}

TEST_F(FilesTest, WritesNothingThroughALinkAtTheTemporaryName) {
  const std::string p = file("roon.json");
  const std::string victim = file("elsewhere");
  std::ofstream(victim) << "keep";
  // Opening this name and following the link would overwrite the victim.
  fs::create_symlink(victim, p + ".tmp");
  ASSERT_EQ(writeFileAtomic(p, "{}", 0600), "");
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(p), "{}");
  // Renaming the link itself into place would leave a link here.
  EXPECT_FALSE(fs::is_symlink(p));
}
