/*
 * Runs the loader for a test case: load puts a per-test temporary folder first as -data, hands the
 * environment map over as a lookup function and leaves what the loader printed in messages.
 */
#pragma once
// Loading the settings from a fresh data folder, with an environment handed
// in as a map.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "sources/source_list.h"
#include "platform/host.h"
#include "support/tempdir.h"

namespace vantro::fixtures {

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// The lambda holds its own copy of the map, so envOf({}) works. A name mapped to "" yields an
// empty string, not nullopt.
inline EnvLookup envOf(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

class LoadConfigTest : public ::testing::Test {
 protected:
  TempDir dir;

  std::string path() const { return configPath(dir.str()); }

  LoadResult load(Args args, const Env& env = {}) {
    args.insert(args.begin(), {"-data", dir.str()});
    // Cleared so a second load in one test starts empty.
    messages.clear();
    return loadConfig(args, settingTables(), envOf(env), messages);
  }

  std::string messages;
};

}  // namespace vantro::fixtures
