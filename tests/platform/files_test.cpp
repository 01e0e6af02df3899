#include "platform/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using vantro::readFile;
using vantro::writeFileAtomic;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  std::string file(const char* name) const { return (dir / name).string(); }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }
  vantro::fixtures::TempDir tmp;
  const fs::path& dir = tmp.path();
};

std::string slurp(const std::string& path) {
  std::string out;
  EXPECT_TRUE(readFile(path, out));
  return out;
}

}  // namespace

TEST_F(FilesTest, ReplacesContentsAndKeepsTheModeOfTheOldFile) {
  const std::string p = file("config.json");
  ASSERT_EQ(writeFileAtomic(p, "{\"a\":1}", 0600), "");
  EXPECT_EQ(slurp(p), "{\"a\":1}");
  ::chmod(p.c_str(), 0640);
  ASSERT_EQ(writeFileAtomic(p, "{}", 0600), "");
  EXPECT_EQ(slurp(p), "{}");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), 1u) << "no temporary file is left behind";
}

// A crash between creating the temporary file and renaming it leaves that file
// behind; crash after crash must not pile them up.
TEST_F(FilesTest, ALeftoverTemporaryFileIsTakenOverNotAddedTo) {
  const std::string p = file("history.json");
  std::ofstream(p + ".tmp") << "[{\"half\":";  // what a killed writer leaves
  ASSERT_EQ(writeFileAtomic(p, "[]", 0644), "");
  EXPECT_EQ(slurp(p), "[]");
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, WritesNothingThroughALinkAtTheTemporaryName) {
  const std::string p = file("roon.json");
  const std::string victim = file("elsewhere");
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, p + ".tmp");
  ASSERT_EQ(writeFileAtomic(p, "{}", 0600), "");
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(p), "{}");
  EXPECT_FALSE(fs::is_symlink(p));
}

TEST_F(FilesTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const std::string p = file("config.json");
  ASSERT_EQ(writeFileAtomic(p, "old", 0600), "");
  const std::string missing = (dir / "no-such-folder" / "config.json").string();
  const std::string err = writeFileAtomic(missing, "new", 0600);
  EXPECT_NE(err.find(missing), std::string::npos) << err;
  EXPECT_EQ(slurp(p), "old");
  EXPECT_EQ(entries(), 1u);
}
