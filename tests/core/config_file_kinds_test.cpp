#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config_file_kinds.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;

TEST(ConfigFileKinds, TooLargeOrAFolderEndsStartUpWithItsReason) {
  fixtures::expectStartUpEnds({
      {"a file over 1 MiB",
       [](auto& p) {
         // Valid JSON, so only its size can be the reason.
         std::ofstream(p) << "{\"plex\": {\"player\": \"" << std::string(1 << 20, 'x') << "\"}}";
       },
       "larger than 1048576 bytes"},
      {"a folder", [](auto& p) { fs::create_directory(p); }, "not a regular file"},
  });
}

}  // namespace
}  // namespace vantro
