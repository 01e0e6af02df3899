#pragma once
// A fresh folder to write data files into, and what is in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "platform/files.h"
#include "support/tempdir.h"

namespace vantro::fixtures {

class FilesTest : public ::testing::Test {
 protected:
  std::string file(const char* name) const { return (dir / name).string(); }
  size_t entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
  TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
};

inline std::string slurp(const std::string& path) {
  std::string out;
  EXPECT_TRUE(readFile(path, out));
  return out;
}

}  // namespace vantro::fixtures
