// The settings where they rest on Linux facts: the XDG folders, /proc.
#include <gtest/gtest.h>

#include <string>

#include "config_fixture.h"
#include "core/config.h"
#include "sources/source_list.h"
#include "platform/host.h"

namespace vantro {
namespace {

using fixtures::Env;
using fixtures::envOf;
using fixtures::LoadConfigTest;

// ------------------------------------------------------------------ data folder

TEST(DefaultDataDir, FollowsEnvironmentThenConfigFolderThenCurrentFolder) {
  struct Case {
    const char* name;
    Env env;
    std::string want;
  };
  // An empty VANTRO_DATA falls through to the next source, and so does a relative XDG_CONFIG_HOME:
  // with "rel" and HOME=/h the answer is /h/.config/Vantro. An empty HOME counts as no HOME, which
  // leaves the current folder.
  const Case cases[] = {
      {"VANTRO_DATA wins", {{"VANTRO_DATA", "/srv/v"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/srv/v"},
      {"empty VANTRO_DATA is not used", {{"VANTRO_DATA", ""}, {"HOME", "/h"}}, "/h/.config/Vantro"},
      {"XDG_CONFIG_HOME before HOME", {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/Vantro"},
      {"relative XDG_CONFIG_HOME ignored", {{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}, "/h/.config/Vantro"},
      {"HOME only", {{"HOME", "/h"}}, "/h/.config/Vantro"},
      {"nothing known", {}, "."},
      {"empty HOME", {{"HOME", ""}}, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultDataDir(envOf(c.env)), c.want) << c.name;
}

// ------------------------------------------------------------------ layering

TEST_F(LoadConfigTest, UnwritableFolderRunsOnDefaults) {
  // Nothing can be created under /proc, yet reading there reports "no such file".
  const std::string nowhere = "/proc/vantro-no-such-folder/data";
  std::string msgs;
  // Called directly because load would put the temporary folder's -data in front.
  LoadResult r = loadConfig({"-data", nowhere, "-port", "9700"}, settingTables(), envOf({}), msgs);
  // A folder that cannot be written is no start-up error. The port option still applies on top of
  // the defaults, created stays false, and the settings line is the place where the failed write
  // is told.
  ASSERT_EQ(r.error, "");
  EXPECT_FALSE(r.cfg.created);
  EXPECT_EQ(r.line, "Settings: defaults (could not write " + configPath(nowhere) + ")");
  EXPECT_EQ(r.cfg.Port, 9700);
}

}  // namespace
}  // namespace vantro
