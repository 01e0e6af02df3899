#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "files_fixture.h"

namespace fs = std::filesystem;
using vantro::joinPath;
using vantro::writeFileAtomic;
using vantro::fixtures::FilesTest;
using vantro::fixtures::slurp;

namespace {

// Paths are UTF-8 inside the program; the system's own view of a name.
fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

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

TEST_F(FilesTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const std::string p = file("config.json");
  ASSERT_EQ(writeFileAtomic(p, "old", 0600), "");
  const std::string missing = (dir / "no-such-folder" / "config.json").string();
  const std::string err = writeFileAtomic(missing, "new", 0600);
  EXPECT_NE(err.find(missing), std::string::npos) << err;
  EXPECT_EQ(slurp(p), "old");
  EXPECT_EQ(entries(), 1u);
}

// A user's folder or a zone's name may be anything: each call reaches the
// file of exactly that name, which other programs then see under it too.
TEST_F(FilesTest, NamesOutsideASCIIReachTheFilesOfThoseNames) {
  const std::string folder = joinPath(joinPath(utf8(dir), "K\u00fcche \u266b \u97f3\u697d"), "\u00e9t\u00e9");
  ASSERT_EQ(vantro::makeDirs(folder), "");
  EXPECT_TRUE(fs::is_directory(fromUtf8(folder)));

  const std::string p = joinPath(folder, "caf\u00e9 \U0001f3b5.json");
  ASSERT_EQ(writeFileAtomic(p, "{}", 0600), "");
  EXPECT_TRUE(fs::is_regular_file(fromUtf8(p)));
  EXPECT_EQ(slurp(p), "{}");
  EXPECT_EQ(vantro::fileSize(p), 2u);
  ASSERT_EQ(writeFileAtomic(p, "{\"a\":1}", 0600), "") << "replacing it";
  EXPECT_EQ(slurp(p), "{\"a\":1}");

  const std::string moved = joinPath(folder, "\u00c5ngstr\u00f6m.log");
  ASSERT_EQ(vantro::renameFile(p, moved), "");
  EXPECT_FALSE(fs::exists(fromUtf8(p)));
  {
    auto f = vantro::openAppend(moved);
    ASSERT_TRUE(f);
    f->write("\n");
  }
  EXPECT_EQ(slurp(moved), "{\"a\":1}\n");
  size_t inFolder = 0;
  for (const auto& e : fs::directory_iterator(fromUtf8(folder))) {
    EXPECT_EQ(utf8(e.path().filename()), "\u00c5ngstr\u00f6m.log");
    ++inFolder;
  }
  EXPECT_EQ(inFolder, 1u);
}
