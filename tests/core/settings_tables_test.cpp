// The settings tables as every consumer reads them: the catalogue of the
// program's sources, the checks that every layer's values meet, the objects
// of config.json that no table knows, and a third source's table added
// without touching core/ or web/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "core/config.h"
#include "core/settings.h"
#include "sources/source_list.h"
#include "support/settings.h"
#include "support/tempdir.h"
#include "web/settings_api.h"

namespace vantro {
namespace {

using ::testing::HasSubstr;
using fixtures::LoadConfigTest;

// Checks that one set of setting tables drives the options, the variables, config.json, the checks
// and the usage text. The first tests use the program's own tables; the last one appends a radio
// table through withRadio() and hands the joined list to loadConfig, which must then treat radio
// like the others in each layer. Loading and judging are two steps: loadConfig or load gives a
// LoadResult, and lockedSettingsError then looks at the values that options and variables have
// set. readAll returns a file's raw bytes, because the tests compare its layout as well as its
// values.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The order matters as much as the names: the position in all() has to agree with the position in
// kSettingKeys, so a new setting must go to the same place in both and in the list below.
TEST(SettingTables, TheProgramsCatalogueIsItsSettingsWithTheirOptionsAndVariables) {
  struct Row {
    // The option is given without its dash, and is empty where a setting has none, as for
    // plex.enabled. Some options say the opposite of their key, such as no-bonjour for bonjour.
    std::string key, option, env;
  };
  const std::vector<Row> want = {
      {"port", "port", "VANTRO_PORT"},
      {"paused_timeout", "paused-timeout", "VANTRO_PAUSED_TIMEOUT"},
      {"preferred_source", "prefer", "VANTRO_PREFER"},
      {"bonjour", "no-bonjour", "VANTRO_BONJOUR"},
      {"roon.enabled", "no-roon", "VANTRO_ROON"},
      {"roon.core", "roon-core", "VANTRO_ROON_CORE"},
      {"roon.zone", "roon-zone", "VANTRO_ROON_ZONE"},
      {"plex.enabled", "", "VANTRO_PLEX"},
      {"plex.server", "plex-server", "VANTRO_PLEX_SERVER"},
      {"plex.token", "plex-token", "VANTRO_PLEX_TOKEN"},
      {"plex.player", "plex-player", "VANTRO_PLEX_PLAYER"},
      {"mpd.server", "mpd-server", "VANTRO_MPD_SERVER"},
      {"mpd.password", "mpd-password", "VANTRO_MPD_PASSWORD"},
  };
  const auto& all = settingTables()->all();
  // Stops the test on a different count, since the loop below indexes all() by the rows wanted.
  ASSERT_EQ(all.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(all[i]->key, kSettingKeys[i]);
    EXPECT_EQ(all[i]->key, want[i].key);
    EXPECT_EQ(all[i]->option, want[i].option) << want[i].key;
    EXPECT_EQ(all[i]->env, want[i].env) << want[i].key;
    // The two credentials must be marked secret, and no other setting may be.
    EXPECT_EQ(all[i]->secret, want[i].key == "plex.token" || want[i].key == "mpd.password") << want[i].key;
  }
  // The general settings belong to no source, so only the sections of the sources appear, in table
  // order.
  EXPECT_EQ(settingTables()->sources(), (std::vector<std::string>{"roon", "plex", "mpd"}));
}

// Values from options and variables are tidied and checked as a settings
// change tidies and checks them: what the page could never save beside is
// refused at start, naming what set it.
TEST_F(LoadConfigTest, LockedValuesMeetTheirSettingsChecks) {
  // The error is expected to start with the option or variable that set the value, so the same
  // mistake reads differently by its origin. " PLEX " passes because it is trimmed and lowercased
  // to a known source. Plex switched on without a server passes too: that combination does not
  // stop the start.
  struct Case {
    const char* name;
    fixtures::Args args;
    fixtures::Env env;
    std::string error;  // of lockedSettingsError, "" when the start goes on
  } cases[] = {
      {"unknown source option", {"-prefer", "xyz"}, {}, "-prefer: preferred source must be recent, roon, plex or mpd"},
      {"unknown source variable", {}, {{"VANTRO_PREFER", "spotify"}},
       "VANTRO_PREFER: preferred source must be recent, roon, plex or mpd"},
      {"a source in capitals with blanks", {"-prefer", " PLEX "}, {}, ""},
      {"Roon Core no address", {"-roon-core", "my core!"}, {},
       "-roon-core: Roon Core: give an address like 192.168.1.20 or 192.168.1.20:9330"},
      {"Plex server of another scheme", {}, {{"VANTRO_PLEX_SERVER", "ftp://10.0.0.2"}},
       "VANTRO_PLEX_SERVER: Plex server: use http:// or https://"},
      {"paused time below zero from the variable", {}, {{"VANTRO_PAUSED_TIMEOUT", "-5"}},
       "VANTRO_PAUSED_TIMEOUT: the paused time can't be negative"},
      {"Plex on without a server is the feed's business", {}, {{"VANTRO_PLEX", "on"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = load(c.args, c.env);
    // Loading succeeds even with a value that will be refused; the refusal comes from the call
    // after it.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(lockedSettingsError(r), c.error);
  }
}

TEST_F(LoadConfigTest, EveryLayersTextsAreTidied) {
  {
    std::ofstream(path()) << R"({"config_version":2,"roon":{"zone":"\u00a0Kitchen "},"plex":{"server":" 10.0.0.2 "}})";
  }
  // Adds the other two layers, an option with a trailing tab and a variable with leading blanks.
  // Each setting gets its value from one layer only, so precedence plays no part here.
  LoadResult r = load({"-roon-core", " 10.0.0.9:9330\t"}, {{"VANTRO_PLEX_PLAYER", "  TV"}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(roonSettings(r.cfg).Core, "10.0.0.9:9330");
  EXPECT_EQ(roonSettings(r.cfg).Zone, "Kitchen");
  EXPECT_EQ(plexSettings(r.cfg).Server, "10.0.0.2");
  EXPECT_EQ(plexSettings(r.cfg).Player, "TV");
}

// A config.json written by a build with another source: this build keeps
// that source's object, as it was, through its own rewrites.
TEST(ConfigFile, KeepsAnObjectNoTableKnows) {
  fixtures::TempDir dir{"vantro-other-"};
  // Holds the cases a rewrite could lose or alter: characters that get escaped, nesting, a null,
  // an empty object and an empty array.
  const std::string file = R"({"config_version": 2, "port": 9000,
    "jukebox": {"enabled": true, "host": "a<b>&c", "list": [1, {"x": null}], "empty": {}, "none": []},
    "roon": {"zone": "Den"}})";
  { std::ofstream(configPath(dir.str())) << file; }

  // Decoding goes on top of the defaults, so settings that the file leaves out are still written
  // with their default values.
  Config cfg = defaultConfig();
  cfg.dataDir = dir.str();
  ASSERT_EQ(decodeConfig(file, cfg), "");
  cfg.set("roon.zone", std::string("Kitchen"));
  ASSERT_EQ(saveSettings(cfg), "");
  EXPECT_EQ(readAll(configPath(dir.str())),
            "{\n"
            "  \"config_version\": 2,\n"
            "  \"port\": 9000,\n"
            "  \"paused_timeout\": 300,\n"
            "  \"preferred_source\": \"recent\",\n"
            "  \"bonjour\": true,\n"
            "  \"roon\": {\n"
            "    \"enabled\": true,\n"
            "    \"core\": \"\",\n"
            "    \"zone\": \"Kitchen\"\n"
            "  },\n"
            "  \"plex\": {\n"
            "    \"enabled\": false,\n"
            "    \"server\": \"\",\n"
            "    \"token\": \"\",\n"
            "    \"player\": \"\"\n"
            "  },\n"
            "  \"mpd\": {\n"
            "    \"server\": \"\",\n"
            "    \"password\": \"\"\n"
            "  },\n"
            "  \"jukebox\": {\n"
            "    \"enabled\": true,\n"
            "    \"host\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "    \"list\": [\n"
            "      1,\n"
            "      {\n"
            "        \"x\": null\n"
            "      }\n"
            "    ],\n"
            "    \"empty\": {},\n"
            "    \"none\": []\n"
            "  }\n"
            "}\n");

  // Read again, it is the same object once.
  Config again = defaultConfig();
  ASSERT_EQ(decodeConfig(readAll(configPath(dir.str())), again), "");
  // One entry, so saving and reading again does not pile up copies of the object.
  ASSERT_EQ(again.otherSections.size(), 1u);
  // Writing what was just read gives the same bytes, so repeated saves leave the file unchanged.
  EXPECT_EQ(configJSON(again), readAll(configPath(dir.str())));
}

// ---------------------------------------------------------------- a third source's table

std::string stationCheck(const SettingValue& v, const SettingTables&) {
  // An empty answer accepts the value, any other text is the message shown. Only a space character
  // is looked for, so "a b" is refused.
  return settingText(v).find(' ') == std::string::npos ? "" : "Radio: a station has no blanks";
}

// The static table is built once and lives until the program ends. That is needed because the
// lists of tables hold pointers to it, not copies.
const SettingsTable& radioSettings() {
  static const SettingsTable table = [] {
    SettingsTable t;
    t.section = "radio";
    t.label = "Radio";
    // Names the flag among the settings below that switches this source on, so the two keys must
    // stay the same.
    t.enabledKey = "radio.enabled";
    t.settings = {
        SettingDef::flag("radio.enabled", false).fromEnv("VANTRO_RADIO").as(SettingControl::Switch).shows("Radio"),
        SettingDef::text("radio.station", "fip")
            .fromOption("radio-station", "the station to follow")
            .fromEnv("VANTRO_RADIO_STATION")
            .tidiedBy(tidyText)
            .checks(stationCheck)
            .shows("Station"),
    };
    return t;
  }();
  return table;
}

// Works on a copy of the program's list, which itself stays as it is. Radio goes to the end, and
// that is why it comes last in the file and in the list of sources in the messages.
std::shared_ptr<const SettingTables> withRadio() {
  std::vector<const SettingsTable*> list = settingTables()->tables();
  list.push_back(&radioSettings());
  return std::make_shared<const SettingTables>(std::move(list));
}

TEST_F(LoadConfigTest, AThirdSourcesTableIsReadByEveryLayer) {
  const auto tables = withRadio();
  // Puts -data first, so that each load uses the test's own folder, and clears the messages of the
  // load before. The arguments are taken by value because they are changed here.
  auto loadWith = [&](fixtures::Args args, const fixtures::Env& env) {
    args.insert(args.begin(), {"-data", dir.str()});
    messages.clear();
    return loadConfig(args, tables, fixtures::envOf(env), messages);
  };

  // The first file holds its defaults after the two sources of the program.
  LoadResult r = loadWith({"-radio-station", " tsf "}, {{"VANTRO_RADIO", "yes"}});
  ASSERT_EQ(r.error, "");
  // The file gets the defaults, false and "fip", while the configuration returned holds true and
  // "tsf": values from an option or variable are not written into the file.
  EXPECT_THAT(readAll(path()), HasSubstr("  },\n  \"radio\": {\n    \"enabled\": false,\n    \"station\": \"fip\"\n  }\n}\n"));
  EXPECT_TRUE(r.cfg.flag("radio.enabled"));
  EXPECT_EQ(r.cfg.text("radio.station"), "tsf");
  // The name is kept as a user would type it, with the dash for an option and bare for a variable.
  EXPECT_EQ(r.lockedBy.at("radio.station"), "-radio-station");
  EXPECT_EQ(r.lockedBy.at("radio.enabled"), "VANTRO_RADIO");

  // -prefer takes its name, and the messages and the usage list it.
  EXPECT_EQ(lockedSettingsError(loadWith({"-prefer", "radio"}, {})), "");
  EXPECT_EQ(lockedSettingsError(loadWith({"-prefer", "tv"}, {})),
            "-prefer: preferred source must be recent, roon, plex, mpd or radio");
  EXPECT_EQ(lockedSettingsError(loadWith({"-radio-station", "a b"}, {})), "-radio-station: Radio: a station has no blanks");
  const std::string usage = usageText("/d", *tables);
  EXPECT_THAT(usage, HasSubstr("  -radio-station text (default \"\")\n      the station to follow\n"));
  EXPECT_THAT(usage, HasSubstr("source that wins when several play: recent, roon, plex, mpd or radio\n"));

  // The file's own object is read.
  { std::ofstream(path()) << R"({"config_version":2,"Radio":{"Station":"nova"}})"; }
  // With no option or variable, the file's value stands. Its "Radio" and "Station" are found
  // although the table spells both in lower case.
  r = loadWith({}, {});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.cfg.text("radio.station"), "nova");
}

}  // namespace
}  // namespace vantro
