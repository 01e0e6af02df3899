// config.json that is not a plain settings file: start-up must end with a
// message naming the file, at once, instead of waiting or filling memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/config.h"
#include "support/tempdir.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;

TEST(ConfigFileKinds, AnythingButASmallRegularFileEndsStartUpWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* reason;
  } cases[] = {
      {"a FIFO", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [](auto& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"a file over 1 MiB",
       [](auto& p) {
         // Valid JSON, so only its size can be the reason.
         std::ofstream(p) << "{\"plex\": {\"player\": \"" << std::string(1 << 20, 'x') << "\"}}";
       },
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir;
    const std::string path = configPath(dir.str());
    c.make(path);
    const auto kind = fs::symlink_status(path).type();
    const auto size = kind == fs::file_type::regular ? fs::file_size(path) : 0;
    std::string messages;
    LoadResult r = loadConfig({"-data", dir.str()}, [](const std::string&) { return std::nullopt; }, messages);
    EXPECT_EQ(r.error, "read " + path + ": " + c.reason);
    EXPECT_EQ(fs::symlink_status(path).type(), kind) << "nothing is written over it";
    if (kind == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(path), size);
    }
  }
}

}  // namespace
}  // namespace vantro
