#pragma once
// What readFile takes and what it refuses, as a table of files to make.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/files.h"
#include "support/tempdir.h"

namespace vantro::fixtures {

struct ReadFileCase {
  const char* name;
  std::function<void(const std::string& path, const std::filesystem::path& dir)> make;
  size_t maxBytes;
  bool ok;
  int err;          // the errno reported when refused
  const char* why;  // the text reported when refused; null: the system's own, not compared
};

inline void fileOf(const std::string& path, size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Each case made as config.json in a fresh folder, then read.
inline void expectReads(std::initializer_list<ReadFileCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = (tmp.path() / "config.json").string();
    c.make(path, tmp.path());
    std::string out = "left over";
    int err = 0;
    std::string why;
    EXPECT_EQ(readFile(path, out, &err, &why, c.maxBytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.size(), std::filesystem::file_size(path));
    } else {
      EXPECT_EQ(err, c.err);
      if (c.why) {
        EXPECT_EQ(why, c.why);
      } else {
        EXPECT_NE(why, "");
      }
    }
  }
}

}  // namespace vantro::fixtures
