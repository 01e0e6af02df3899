// config.json as a FIFO or a link to a device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config_file_kinds.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;

TEST(ConfigFileKinds, AnythingButASmallRegularFileEndsStartUpWithItsReason) {
  fixtures::expectStartUpEnds({
      {"a FIFO", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [](auto& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
  });
}

}  // namespace
}  // namespace vantro
