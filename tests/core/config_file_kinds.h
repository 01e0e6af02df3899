#pragma once
// config.json that is not a plain settings file: start-up must end with a
// message naming the file, at once, instead of waiting or filling memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/config.h"
#include "sources/source_list.h"
#include "support/tempdir.h"

namespace vantro::fixtures {

struct ConfigFileKind {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* reason;
};

// Each kind made as config.json in a fresh data folder, then loaded.
inline void expectStartUpEnds(std::initializer_list<ConfigFileKind> cases) {
  namespace fs = std::filesystem;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = configPath(dir.str());
    c.make(path);
    const auto kind = fs::symlink_status(path).type();
    const auto size = kind == fs::file_type::regular ? fs::file_size(path) : 0;
    std::string messages;
    LoadResult r = loadConfig({"-data", dir.str()}, settingTables(), [](const std::string&) { return std::nullopt; }, messages);
    EXPECT_EQ(r.error, "read " + path + ": " + c.reason);
    EXPECT_EQ(fs::symlink_status(path).type(), kind) << "nothing is written over it";
    if (kind == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(path), size);
    }
  }
}

}  // namespace vantro::fixtures
