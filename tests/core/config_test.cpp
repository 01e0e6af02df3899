// The settings record: option reading, the four layers, config.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "core/config.h"
#include "support/tempdir.h"
#include "support/settings.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using fixtures::Args;
using fixtures::Env;
using fixtures::envOf;
using fixtures::LoadConfigTest;

// Binary mode keeps the bytes as they lie on disk, so a comparison with configJSON is exact on
// systems whose text mode changes line ends. A file that cannot be opened gives an empty string,
// so comparing with non-empty text also fails when the file is missing.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The stream closes on return, so the text is on disk before the
// loader opens it. The parent folder must exist already, since the stream creates files but not
// folders.
void writeAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The locked pointer may be null, which counts here as an empty set. Cases that expect no locks
// therefore pass whether the loader left the pointer null or made an empty set.
std::set<std::string> lockedOf(const Config& c) { return c.locked ? *c.locked : std::set<std::string>{}; }

using fixtures::TempDir;

// ------------------------------------------------------------------ option reader

struct OptionCase {
  const char* name;
  Args args;
  // Runs on the options after a successful read. It reports through EXPECT macros, so each case
  // can look at the option and type it cares about.
  std::function<void(const Options&)> check;
};

TEST(OptionReader, AcceptsEveryWrittenForm) {
  const OptionCase cases[] = {
      {"single dash, separate value", {"-port", "9000"}, [](const Options& o) { EXPECT_EQ(o.integer("port"), 9000); }},
      {"double dash, equals", {"--port=9001"}, [](const Options& o) { EXPECT_EQ(o.integer("port"), 9001); }},
      {"negative integer", {"-paused-timeout", "-1"}, [](const Options& o) { EXPECT_EQ(o.integer("paused-timeout"), -1); }},
      {"plus sign", {"-port=+80"}, [](const Options& o) { EXPECT_EQ(o.integer("port"), 80); }},
      {"leading zero stays decimal", {"-port", "010"}, [](const Options& o) { EXPECT_EQ(o.integer("port"), 10); }},
      {"last one wins", {"-port", "1", "-port", "2"}, [](const Options& o) { EXPECT_EQ(o.integer("port"), 2); }},
      {"bare boolean", {"-no-roon"}, [](const Options& o) { EXPECT_TRUE(o.flag("no-roon")); }},
      {"boolean =false", {"-no-roon=false"}, [](const Options& o) { EXPECT_FALSE(o.flag("no-roon")); }},
      {"boolean =1", {"--no-bonjour=1"}, [](const Options& o) { EXPECT_TRUE(o.flag("no-bonjour")); }},
      {"boolean never takes the next argument",
       {"-no-roon", "false", "-port", "5"},
       [](const Options& o) {
         // A bare boolean is true at once and takes no value, so "false" is left standing as the
         // first non-option. Reading ends there and "-port 5" is not reached, which leaves the
         // port at its not-given value 0.
         EXPECT_TRUE(o.flag("no-roon"));
         EXPECT_EQ(o.integer("port"), 0) << "reading stops at \"false\"";
       }},
      {"text value may begin with a dash", {"-data", "-port"}, [](const Options& o) { EXPECT_EQ(o.data, "-port"); }},
      {"text value may be empty", {"-data="}, [](const Options& o) { EXPECT_EQ(o.data, ""); }},
      {"value with equals sign", {"-plex-token=a=b"}, [](const Options& o) { EXPECT_EQ(o.text("plex-token"), "a=b"); }},
      {"stops at the first non-option",
       {"-roon-zone", "Kitchen", "extra", "-port", "5"},
       [](const Options& o) {
         // What came before the stopping word is kept: the zone is set, while the port behind
         // "extra" stays at 0. Stopping is not an error, so the return value and the messages are
         // still empty.
         EXPECT_EQ(o.text("roon-zone"), "Kitchen");
         EXPECT_EQ(o.integer("port"), 0);
       }},
      {"a lone dash is not an option", {"-", "-port", "5"}, [](const Options& o) { EXPECT_EQ(o.integer("port"), 0); }},
      {"double dash ends the options", {"--", "-port", "5"}, [](const Options& o) { EXPECT_EQ(o.integer("port"), 0); }},
      {"every text option",
       {"-prefer", "plex", "-roon-core", "10.0.0.2:9330", "-plex-server", "s:32400", "-plex-player", "TV"},
       [](const Options& o) {
         EXPECT_EQ(o.text("prefer"), "plex");
         EXPECT_EQ(o.text("roon-core"), "10.0.0.2:9330");
         EXPECT_EQ(o.text("plex-server"), "s:32400");
         EXPECT_EQ(o.text("plex-player"), "TV");
       }},
      {"nothing given leaves the not-given values",
       {},
       [](const Options& o) {
         // The data folder keeps what the caller put in before reading. Port uses 0 for "not
         // given", but paused-timeout needs -1, because 0 is a real setting there and means for
         // ever.
         EXPECT_EQ(o.data, "/default");
         EXPECT_EQ(o.integer("port"), 0);
         EXPECT_EQ(o.integer("paused-timeout"), -1);
         EXPECT_FALSE(o.version);
       }},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so a value read in one row cannot make a later row pass.
    Options o;
    o.data = "/default";
    std::string messages;
    EXPECT_EQ(readOptions(c.args, o, messages, *settingTables()), "") << c.name;
    EXPECT_EQ(messages, "") << c.name;
    c.check(o);
  }
}

TEST(OptionReader, RejectsBadInputWithMessageAndUsage) {
  struct Case {
    const char* name;
    Args args;
    std::string errorPart;
  };
  // The number cases show that the whole text must be a decimal integer: "1.5" and "0x10" are
  // refused, not read as 1 or 0. Twenty nines are more than 64 bits can hold, and that is refused
  // too instead of being cut to the largest value. "--nope=1" is looked for as "-nope", which
  // matches with one dash or two.
  const Case cases[] = {
      {"unknown option", {"-bogus"}, "-bogus"},
      {"unknown after good ones", {"-port", "5", "--nope=1"}, "-nope"},
      {"missing value", {"-port"}, "-port"},
      {"missing text value", {"-no-roon", "-data"}, "-data"},
      {"not a number", {"-port", "abc"}, "-port"},
      {"fraction", {"-port=1.5"}, "-port"},
      {"hexadecimal", {"-port", "0x10"}, "-port"},
      {"empty number", {"-paused-timeout="}, "-paused-timeout"},
      {"beyond 64 bits", {"-port", "99999999999999999999"}, "-port"},
      {"bad boolean", {"-no-roon=maybe"}, "-no-roon"},
      {"boolean =yes is not a boolean here", {"-no-bonjour=yes"}, "-no-bonjour"},
      {"three dashes", {"---port", "5"}, "---port"},
      {"name begins with equals", {"-=5"}, "-=5"},
  };
  for (const auto& c : cases) {
    Options o;
    o.data = "/default";
    std::string messages;
    const std::string err = readOptions(c.args, o, messages, *settingTables());
    EXPECT_THAT(err, HasSubstr(c.errorPart)) << c.name;
    // The returned error must be the first line of the messages. The two checks after it look for
    // the program name and one of the later options, to show that the usage text follows.
    EXPECT_THAT(messages, StartsWith(err + "\n")) << c.name;
    EXPECT_THAT(messages, HasSubstr("vantro-server")) << c.name;
    EXPECT_THAT(messages, HasSubstr("-plex-player")) << c.name;
  }
}

TEST(OptionReader, HelpPrintsUsageAndIsAnError) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Options o;
    o.data = "/d";
    std::string messages;
    // Help returns a non-empty text, so the caller stops as it does for a bad option. The messages
    // differ, though: they hold the usage text alone, with no error line in front. The usage shows
    // "/d" because the default folder is taken from the record passed in.
    EXPECT_NE(readOptions({arg}, o, messages, *settingTables()), "") << arg;
    EXPECT_EQ(messages, usageText("/d", *settingTables())) << arg;
  }
}

TEST(OptionReader, UsageListsEveryOptionWithTypeHelpAndDefault) {
  const std::string usage = usageText("/home/u/.config/Vantro", *settingTables());
  EXPECT_THAT(usage, StartsWith("Usage of vantro-server:\n"));
  // Each entry is searched for on its own, so the order of the options is not checked. The two
  // integer lines are left open after the default, so what follows on those lines is free. They
  // show the not-given marks 0 and -1, while the help lines name the real defaults 8765 and 300.
  const char* lines[] = {
      "-data text (default \"/home/u/.config/Vantro\")\n",
      "folder for config.json and the Roon pairing\n",
      "-port integer (default 0",
      "HTTP port (default 8765)\n",
      "-paused-timeout integer (default -1",
      "seconds a paused player still counts as now playing, 0 = forever (default 300)\n",
      "-prefer text (default \"\")\n",
      "source that wins when several play: recent, roon, plex or mpd\n",
      "-no-bonjour (default false)\n",
      "don't announce on the LAN (_vantro._tcp)\n",
      "-no-roon (default false)\n",
      "turn Roon off\n",
      "-roon-core text (default \"\")\n",
      "Roon Core address (host or host:port); empty = discover\n",
      "-roon-zone text (default \"\")\n",
      "Roon zone to follow; empty = whichever is playing\n",
      "-plex-server text (default \"\")\n",
      "Plex Media Server address, e.g. 192.168.1.20:32400\n",
      "-plex-token text (default \"\")\n",
      "Plex token (X-Plex-Token)\n",
      "-plex-player text (default \"\")\n",
      "only follow Plex players whose name contains this\n",
      "-version (default false)\n",
      "print the version and exit\n",
  };
  for (const char* l : lines) EXPECT_THAT(usage, HasSubstr(l));
}

// ------------------------------------------------------------------ layering

// A complete version-2 file, used as the base that cases override.
const char* kFile = R"({
  "config_version": 2,
  "port": 9100,
  "paused_timeout": 60,
  "preferred_source": "Plex",
  "bonjour": false,
  "roon": {"enabled": true, "core": "10.0.0.9", "zone": "Kitchen"},
  "plex": {"enabled": false, "server": "", "token": "file-token", "player": ""}
})";

struct LayerCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no config.json
  Env env;
  Args args;
  std::function<void(const Config&)> check;
  // Compared as a whole set, so a lock too many fails as well as one too few. The keys are the
  // settings' dotted names and not the option names: -no-roon locks "roon.enabled".
  std::set<std::string> locked;
};

TEST_F(LoadConfigTest, LayersFileEnvironmentAndOptions) {
  // The Plex rows near the end fix one rule: Plex comes on when the final server and token are
  // both non-empty. With a version-2 file that holds both and says off, it stays off; there, one
  // of the two has to come from the environment or an option. With kFile, which has a token but no
  // server, setting VANTRO_PLEX_SERVER is enough. VANTRO_PLEX itself beats the rule in both
  // directions.
  const LayerCase cases[] = {
      {"file over defaults",
       kFile,
       {},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Port, 9100);
         EXPECT_EQ(c.PausedTimeout, 60);
         // The file says "Plex"; the name is brought to lower case on reading.
         EXPECT_EQ(c.PreferredSource, "plex");
         EXPECT_FALSE(c.Bonjour);
         EXPECT_EQ(roonSettings(c).Core, "10.0.0.9");
         EXPECT_EQ(roonSettings(c).Zone, "Kitchen");
         EXPECT_FALSE(plexSettings(c).Enabled);
         EXPECT_EQ(plexSettings(c).Token, "file-token");
         EXPECT_EQ(c.ConfigVersion, 2);
       },
       {}},
      {"member names without regard to case, unknown and null members",
       R"({"PORT": 9200, "Bonjour": false, "ROON": {"Enabled": false, "ZONE": "Den"}, "extra": [1, {"a": 2}],
           "paused_timeout": null, "plex": null, "preferred_source": null})",
       {},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Port, 9200);
         EXPECT_FALSE(c.Bonjour);
         EXPECT_FALSE(roonSettings(c).Enabled);
         EXPECT_EQ(roonSettings(c).Zone, "Den");
         // A null member counts as absent, so the time-out and the preferred source keep their
         // defaults 300 and "recent".
         EXPECT_EQ(c.PausedTimeout, 300);
         EXPECT_EQ(c.PreferredSource, "recent");
         EXPECT_EQ(c.ConfigVersion, 0) << "a file without config_version counts as version 0";
       },
       {}},
      {"of two members naming one field the later wins", R"({"port": 9300, "Port": 9301})", {}, {},
       [](const Config& c) { EXPECT_EQ(c.Port, 9301); }, {}},
      {"a file holding null keeps the defaults", "null", {}, {},
       [](const Config& c) {
         EXPECT_EQ(c.Port, 8765);
         EXPECT_EQ(c.ConfigVersion, 0);
       },
       {}},
      {"\\u escapes and raw <>& both read", R"({"roon": {"zone": "a\u003cb\u0026c>d&e"}})", {}, {},
       [](const Config& c) { EXPECT_EQ(roonSettings(c).Zone, "a<b&c>d&e"); }, {}},
      {"bytes that are not UTF-8 are read as U+FFFD", "{\"roon\": {\"zone\": \"Caf\xE9\"}}", {}, {},
       [](const Config& c) { EXPECT_EQ(roonSettings(c).Zone, "Caf\xEF\xBF\xBD"); }, {}},

      // Environment by kind.
      {"integer variable with white space", kFile, {{"VANTRO_PORT", " 9400\n"}, {"VANTRO_PAUSED_TIMEOUT", "+0"}}, {},
       [](const Config& c) {
         // White space around the number is dropped, so " 9400\n" reads as 9400. "+0" is a real
         // value that replaces the file's 60, and both keys are locked.
         EXPECT_EQ(c.Port, 9400);
         EXPECT_EQ(c.PausedTimeout, 0);
       },
       {"port", "paused_timeout"}},
      {"unreadable integer variables are ignored", kFile,
       {{"VANTRO_PORT", "94 00"}, {"VANTRO_PAUSED_TIMEOUT", "1.5"}}, {},
       [](const Config& c) {
         // The space inside "94 00" is not dropped, so the variable is unreadable. It then counts
         // as not set: the file's value stays, nothing is locked and no error is given, whereas an
         // unreadable number in an option ends start-up.
         EXPECT_EQ(c.Port, 9100);
         EXPECT_EQ(c.PausedTimeout, 60);
       },
       {}},
      {"empty text variable clears and locks", kFile, {{"VANTRO_ROON_ZONE", ""}}, {},
       [](const Config& c) { EXPECT_EQ(roonSettings(c).Zone, ""); }, {"roon.zone"}},
      {"empty preferred source variable is taken", kFile, {{"VANTRO_PREFER", ""}}, {},
       [](const Config& c) { EXPECT_EQ(c.PreferredSource, ""); }, {"preferred_source"}},
      {"boolean variable not a boolean word", kFile, {{"VANTRO_BONJOUR", "maybe"}}, {},
       [](const Config& c) { EXPECT_FALSE(c.Bonjour); }, {}},
      {"boolean variable with spaces and capitals", kFile, {{"VANTRO_BONJOUR", " Off "}, {"VANTRO_ROON", "YES"}}, {},
       [](const Config& c) {
         // Both values equal what kFile already holds, so they alone would not show that the
         // variables were read. The expected locks do.
         EXPECT_FALSE(c.Bonjour);
         EXPECT_TRUE(roonSettings(c).Enabled);
       },
       {"bonjour", "roon.enabled"}},
      {"boolean variable: 1 and 0", kFile, {{"VANTRO_BONJOUR", "1"}, {"VANTRO_ROON", "0"}}, {},
       [](const Config& c) {
         // Here both values are the opposite of kFile's, so the change itself shows that 1 and 0
         // are read as booleans.
         EXPECT_TRUE(c.Bonjour);
         EXPECT_FALSE(roonSettings(c).Enabled);
       },
       {"bonjour", "roon.enabled"}},
      {"every text variable", kFile,
       {{"VANTRO_ROON_CORE", "core:1"}, {"VANTRO_PLEX_PLAYER", "TV"}, {"VANTRO_PLEX_TOKEN", "env-token"}}, {},
       [](const Config& c) {
         EXPECT_EQ(roonSettings(c).Core, "core:1");
         EXPECT_EQ(plexSettings(c).Player, "TV");
         EXPECT_EQ(plexSettings(c).Token, "env-token");
         EXPECT_FALSE(plexSettings(c).Enabled) << "no server, so Plex stays off";
       },
       {"roon.core", "plex.player", "plex.token"}},

      // Options by their effect.
      {"option beats environment", kFile, {{"VANTRO_PORT", "9400"}, {"VANTRO_ROON_ZONE", "Env"}},
       {"-port", "9401", "-roon-zone", "Opt"},
       [](const Config& c) {
         // The lock set has each key once although two layers set it; the options come last and
         // win.
         EXPECT_EQ(c.Port, 9401);
         EXPECT_EQ(roonSettings(c).Zone, "Opt");
       },
       {"port", "roon.zone"}},
      {"-port 0 is ignored", kFile, {}, {"-port", "0"}, [](const Config& c) { EXPECT_EQ(c.Port, 9100); }, {}},
      {"-port -5 is ignored", kFile, {}, {"-port", "-5"}, [](const Config& c) { EXPECT_EQ(c.Port, 9100); }, {}},
      {"-paused-timeout 0 means for ever and locks", kFile, {}, {"-paused-timeout", "0"},
       [](const Config& c) { EXPECT_EQ(c.PausedTimeout, 0); }, {"paused_timeout"}},
      {"-paused-timeout -1 changes nothing", kFile, {}, {"-paused-timeout=-1"},
       [](const Config& c) { EXPECT_EQ(c.PausedTimeout, 60); }, {}},
      {"-no-bonjour=false changes nothing", kFile, {{"VANTRO_BONJOUR", "on"}}, {"-no-bonjour=false", "-no-roon=false"},
       [](const Config& c) {
         // Bonjour is on because of the environment, since kFile turns it off. The negative
         // options given as false neither switch anything on nor lock it, so "roon.enabled" is
         // missing from the expected locks.
         EXPECT_TRUE(c.Bonjour);
         EXPECT_TRUE(roonSettings(c).Enabled);
       },
       {"bonjour"}},
      {"-no-bonjour and -no-roon", kFile, {{"VANTRO_ROON", "on"}}, {"-no-bonjour", "-no-roon"},
       [](const Config& c) {
         // Roon is turned on by the environment and off again by the option, so this also shows
         // the order of the two layers.
         EXPECT_FALSE(c.Bonjour);
         EXPECT_FALSE(roonSettings(c).Enabled);
       },
       {"bonjour", "roon.enabled"}},
      {"empty text options are ignored", kFile, {}, {"-prefer=", "-roon-core", "", "-plex-token="},
       [](const Config& c) {
         // An empty text option counts as not given. This differs from an empty text variable,
         // which clears the setting and locks it, as the VANTRO_ROON_ZONE row shows.
         EXPECT_EQ(c.PreferredSource, "plex");
         EXPECT_EQ(roonSettings(c).Core, "10.0.0.9");
         EXPECT_EQ(plexSettings(c).Token, "file-token");
       },
       {}},
      {"-prefer is normalised", kFile, {}, {"-prefer", "  ROON \t"},
       [](const Config& c) { EXPECT_EQ(c.PreferredSource, "roon"); }, {"preferred_source"}},
      {"-data is never locked", kFile, {}, {}, [](const Config&) {}, {}},

      // Plex switch-on rule.
      {"old file with server and token switches Plex on",
       R"({"plex": {"server": "10.0.0.5:32400", "token": "t"}})", {}, {},
       [](const Config& c) { EXPECT_TRUE(plexSettings(c).Enabled); }, {}},
      {"version-2 file with Plex off keeps it off",
       R"({"config_version": 2, "plex": {"enabled": false, "server": "10.0.0.5:32400", "token": "t"}})", {}, {},
       [](const Config& c) { EXPECT_FALSE(plexSettings(c).Enabled); }, {}},
      {"old file with a server but no token stays off", R"({"plex": {"server": "10.0.0.5:32400"}})", {}, {},
       [](const Config& c) { EXPECT_FALSE(plexSettings(c).Enabled); }, {}},
      {"server from the environment and token from the file switch Plex on", kFile,
       {{"VANTRO_PLEX_SERVER", "10.0.0.5:32400"}}, {},
       [](const Config& c) { EXPECT_TRUE(plexSettings(c).Enabled); }, {"plex.server"}},
      {"VANTRO_PLEX off wins over the switch-on rule", kFile,
       {{"VANTRO_PLEX_SERVER", "10.0.0.5:32400"}, {"VANTRO_PLEX", "off"}}, {},
       [](const Config& c) { EXPECT_FALSE(plexSettings(c).Enabled); }, {"plex.server", "plex.enabled"}},
      {"VANTRO_PLEX on without a server", kFile, {{"VANTRO_PLEX", "true"}}, {},
       [](const Config& c) { EXPECT_TRUE(plexSettings(c).Enabled); }, {"plex.enabled"}},
      {"token option and server in the file", R"({"config_version": 2, "plex": {"server": "s:1"}})", {},
       {"-plex-token", "opt"}, [](const Config& c) { EXPECT_TRUE(plexSettings(c).Enabled); }, {"plex.token"}},
      {"an empty token variable over a file token keeps Plex off", R"({"plex": {"server": "s:1", "token": "t"}})",
       {{"VANTRO_PLEX_TOKEN", ""}}, {}, [](const Config& c) { EXPECT_FALSE(plexSettings(c).Enabled); }, {"plex.token"}},
      {"first start: only locked Plex values switch it on", std::nullopt,
       {{"VANTRO_PLEX_SERVER", "s:1"}, {"VANTRO_PLEX_TOKEN", "t"}}, {},
       [](const Config& c) { EXPECT_TRUE(plexSettings(c).Enabled); }, {"plex.server", "plex.token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the file of the case before must go. Otherwise the
    // first-start row, which writes no file, would read the old one. Removing a file that isn't
    // there is no error.
    std::filesystem::remove(path());
    if (c.file) writeAll(path(), *c.file);
    LoadResult r = load(c.args, c.env);
    ASSERT_EQ(r.error, "");
    // A good start prints nothing through messages; the settings line is handed back in the result
    // instead.
    EXPECT_EQ(messages, "");
    EXPECT_EQ(r.cfg.dataDir, dir.str());
    c.check(r.cfg);
    EXPECT_EQ(lockedOf(r.cfg), c.locked);
  }
}

TEST_F(LoadConfigTest, LockedSetIsSharedByEveryCopy) {
  LoadResult r = load({"-port", "9500"});
  ASSERT_EQ(r.error, "");
  Config copy = r.cfg;
  // Compares the pointers and not the contents: both records must point at the same set, where
  // equal but separate sets would fail.
  EXPECT_EQ(copy.locked.get(), r.cfg.locked.get());
  EXPECT_TRUE(copy.isLocked("port"));
  EXPECT_FALSE(copy.isLocked("bonjour"));
}

TEST_F(LoadConfigTest, FirstStartWritesDefaultsOnly) {
  // The options and variables give this run its values but must not reach the file. If they did, a
  // port given once, or the token from the environment, would stay in force on later starts
  // without them.
  LoadResult r = load({"-port", "9600", "-roon-zone", "Opt", "-no-bonjour"},
                      {{"VANTRO_PLEX_SERVER", "s:1"}, {"VANTRO_PLEX_TOKEN", "secret"}, {"VANTRO_PREFER", "roon"}});
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.cfg.created);
  EXPECT_EQ(r.line, "Settings: " + path() + " (created)");
  EXPECT_EQ(r.cfg.Port, 9600);
  EXPECT_TRUE(plexSettings(r.cfg).Enabled);

  Config defaults = defaultConfig();
  // The file must equal the defaults byte for byte, although the record just loaded has port 9600
  // and Plex on.
  EXPECT_EQ(readAll(path()), configJSON(defaults));
#ifndef _WIN32  // Windows has no modes: the file takes the folder's permissions
  // Mode 0600 exactly: reading and writing for the owner, nothing for the group or others. The
  // file can hold the Plex token and the MPD password.
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  // A second start with no options or variables finds the file. It must report created as false,
  // drop the "(created)" from its line and be back at port 8765 with Plex off.
  LoadResult again = load({});
  ASSERT_EQ(again.error, "");
  EXPECT_FALSE(again.cfg.created);
  EXPECT_EQ(again.line, "Settings: " + path());
  EXPECT_EQ(again.cfg.Port, 8765);
  EXPECT_FALSE(plexSettings(again.cfg).Enabled);
}

TEST_F(LoadConfigTest, FirstStartCreatesMissingFolders) {
  // Two levels are missing, so creating just the last folder would not do.
  const std::string nested = (dir.path() / "a" / "b").string();
  std::string msgs;
  LoadResult r = loadConfig({"-data", nested}, settingTables(), envOf({}), msgs);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.cfg.created);
  EXPECT_TRUE(fs::exists(configPath(nested)));
#ifndef _WIN32
  // Looks at the outer of the two new folders, which others must not be able to write to.
  EXPECT_EQ(fs::status(dir.path() / "a").permissions() & fs::perms::others_write, fs::perms::none);
#endif
}

TEST_F(LoadConfigTest, EmptyDataFolderMeansCurrentFolder) {
  // The current folder belongs to the whole process. It is put back before the first ASSERT,
  // because a failing ASSERT leaves the function at once and later tests would then run in the
  // temporary folder.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  std::string msgs;
  // A -data that is given but empty still beats VANTRO_DATA. The path then is plain "config.json"
  // with no slash in front, so it lands in the current folder.
  LoadResult r = loadConfig({"-data="}, settingTables(), envOf({{"VANTRO_DATA", "/elsewhere"}}), msgs);
  fs::current_path(before);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.cfg.dataDir, "");
  EXPECT_EQ(r.line, "Settings: config.json (created)");
  EXPECT_TRUE(fs::exists(dir.path() / "config.json"));
}

TEST_F(LoadConfigTest, DataFolderDefaultsToEnvironment) {
  const std::string viaEnv = (dir.path() / "env").string();
  std::string msgs;
  // Calls the loader directly, since load would add -data and the environment would not be asked
  // for the folder.
  LoadResult r = loadConfig({}, settingTables(), envOf({{"VANTRO_DATA", viaEnv}}), msgs);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.cfg.dataDir, viaEnv);
  EXPECT_TRUE(fs::exists(configPath(viaEnv)));
  EXPECT_FALSE(r.cfg.isLocked("data"));
}

TEST_F(LoadConfigTest, ErrorsEndStartupAndLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string file;
    Env env;
    Args args;
    std::string error;  // exact, with PATH standing for the file's path
  };
  const Case cases[] = {
      {"not JSON", "{\"port\": 9100,", {}, {}, "PATH: unexpected end of JSON input"},
      {"syntax error position", "{\n  \"port\": 91x00\n}", {}, {}, "PATH: invalid JSON at line 2, column 13"},
      {"trailing garbage", "{} x", {}, {}, "PATH: invalid JSON at line 1, column 4"},
      {"empty file", "", {}, {}, "PATH: unexpected end of JSON input"},
      {"port as text", R"({"port": "9100"})", {}, {}, "PATH: cannot decode string into port (a whole number within 64 bits)"},
      {"port with a fraction", R"({"port": 9100.0})", {}, {},
       "PATH: cannot decode number into port (a whole number within 64 bits)"},
      {"port beyond 64 bits", R"({"port": 9223372036854775808})", {}, {},
       "PATH: cannot decode number into port (a whole number within 64 bits)"},
      {"port beyond a double", R"({"port": 1e400})", {}, {}, "PATH: invalid JSON: a number is out of range"},
      {"unknown member beyond a double", R"({"port": 9100, "x": -92E23372036854775807})", {}, {},
       "PATH: invalid JSON: a number is out of range"},
      {"bonjour as a word", R"({"bonjour": "yes"})", {}, {}, "PATH: cannot decode string into bonjour (true or false)"},
      {"zone as a number", R"({"roon": {"zone": 5}})", {}, {}, "PATH: cannot decode number into roon.zone (a string)"},
      {"plex as a list", R"({"plex": []})", {}, {}, "PATH: cannot decode array into plex (an object)"},
      {"the document is a list", "[]", {}, {}, "PATH: cannot decode array into the settings (an object)"},
      {"the first of several type errors", R"({"port": true, "bonjour": 1})", {}, {},
       "PATH: cannot decode boolean into port (a whole number within 64 bits)"},
      {"port from the file out of range", R"({"port": 0})", {}, {}, "invalid port 0"},
      {"port option out of range", R"({"port": 9100})", {}, {"-port", "70000"}, "invalid port 70000"},
      {"port variable zero", R"({"port": 9100})", {{"VANTRO_PORT", "0"}}, {}, "invalid port 0"},
      {"port variable negative", R"({"port": 9100})", {{"VANTRO_PORT", "-80"}}, {}, "invalid port -80"},
      {"bad option", R"({"port": 9100})", {}, {"-bogus"}, "unknown option: -bogus"},
      {"help", R"({"port": 9100})", {}, {"-help"}, "help requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(path(), c.file);
    LoadResult r = load(c.args, c.env);
    std::string want = c.error;
    // Replaces the four letters of PATH with the path of this run's temporary folder. Errors
    // without it, such as "invalid port 0", are compared as they stand.
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path());
    EXPECT_EQ(r.error, want);
    // A file that fails to load must not be overwritten with defaults, or one typing mistake would
    // cost the user all settings.
    EXPECT_EQ(readAll(path()), c.file);
  }
}

TEST_F(LoadConfigTest, DecodingErrorsNeverQuoteTheFile) {
  // The comma after the token is missing, so reading fails right behind the secret, where a
  // message quoting the nearby text would show it.
  writeAll(path(), R"({"plex": {"token": "hunter2-secret" "server": "x"}})");
  LoadResult r = load({});
  EXPECT_THAT(r.error, StartsWith(path() + ": "));
  EXPECT_THAT(r.error, ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(LoadConfigTest, UnreadableFileIsAnErrorNamingThePath) {
  fs::create_directory(path());  // a folder where the file should be
  LoadResult r = load({});
  EXPECT_THAT(r.error, HasSubstr(path()));
  // The folder must still be there: the loader may not clear it away to make room for a new file.
  EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(LoadConfigTest, BadOptionComesBeforeAnyFileWork) {
  LoadResult r = load({"-port", "x"});
  EXPECT_NE(r.error, "");
  // Options are read before the folder is touched, so a first start with a bad option leaves no
  // config.json behind.
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_THAT(messages, HasSubstr("Usage of vantro-server:"));
}

TEST_F(LoadConfigTest, VersionPrintsAndExitsBeforeReadingAnything) {
  // The loader ends the process here, so the macro runs the call in a child process and this test
  // goes on. The empty pattern accepts whatever the child wrote to the error stream.
  EXPECT_EXIT(load({"-version"}), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(path()));
  // Options are all read first, so a bad one after -version is still an error.
  LoadResult r = load({"-version", "-bogus"});
  EXPECT_NE(r.error, "");
  // An option given as false is the same as one not given, so the start goes on as usual.
  r = load({"-version=false"});
  EXPECT_EQ(r.error, "");
}

TEST_F(LoadConfigTest, HealthCheckReadsThePortButWritesNothing) {
  // A check run next to a server that has not made its folder yet must not
  // make the server's first start look like a later one.
  LoadResult r = load({"-healthcheck"}, {{"VANTRO_PORT", "9200"}});
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.healthcheck);
  EXPECT_EQ(r.cfg.Port, 9200);
  // No file exists, yet created is false and nothing is written. The port still comes from the
  // environment, so the check asks the port the server uses.
  EXPECT_FALSE(r.cfg.created);
  EXPECT_FALSE(fs::exists(path()));

  writeAll(path(), R"({"port": 9300})");
  r = load({"-healthcheck"});
  EXPECT_TRUE(r.healthcheck);
  EXPECT_EQ(r.cfg.Port, 9300);
  // The flag belongs to one call: a plain load afterwards must have it off.
  EXPECT_FALSE(load({}).healthcheck);
}

// ------------------------------------------------------------------ file layout

TEST(ConfigFile, LayoutIsExact) {
  Config c = defaultConfig();
  c.ConfigVersion = 0;  // always written as 2
  c.Port = 9100;
  c.PausedTimeout = -3;
  c.PreferredSource = "roon";
  c.Bonjour = false;
  fixtures::setRoon(c, {false, "10.0.0.9:9330", "Kitchen \"Main\""});
  fixtures::setPlex(c, {true, "http://plex:32400/?a=1&b=<2>", "tok\\en", "TV\tRoom"});
  EXPECT_EQ(configJSON(c),
            "{\n"
            "  \"config_version\": 2,\n"
            "  \"port\": 9100,\n"
            "  \"paused_timeout\": -3,\n"
            "  \"preferred_source\": \"roon\",\n"
            "  \"bonjour\": false,\n"
            "  \"roon\": {\n"
            "    \"enabled\": false,\n"
            "    \"core\": \"10.0.0.9:9330\",\n"
            "    \"zone\": \"Kitchen \\\"Main\\\"\"\n"
            "  },\n"
            "  \"plex\": {\n"
            "    \"enabled\": true,\n"
            "    \"server\": \"http://plex:32400/?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "    \"token\": \"tok\\\\en\",\n"
            "    \"player\": \"TV\\tRoom\"\n"
            "  },\n"
            "  \"mpd\": {\n"
            "    \"server\": \"\",\n"
            "    \"password\": \"\"\n"
            "  }\n"
            "}\n");
  // With true as second argument the token is written empty; the Plex server is still shown.
  EXPECT_THAT(configJSON(c, true), HasSubstr("\"token\": \"\",\n"));
  EXPECT_THAT(configJSON(c, true), HasSubstr("\"server\": \"http://plex"));
}

TEST(ConfigFile, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The length 5 is needed for the third row, since a string built from the bare literal would end
  // at the zero byte. Bytes that are not valid UTF-8 become U+FFFD one by one: the three bytes of
  // the encoded surrogate give three of them, the two bytes cut short give two. Valid characters
  // pass through raw, except U+2028 and U+2029.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {"Caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\xB5", "\"Caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\xB5\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"bad\xFF\xC3(", "\"bad\\ufffd\\ufffd(\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
      {"\xE2\x80", "\"\\ufffd\\ufffd\""},             // cut short
  };
  for (const auto& c : cases) {
    Config cfg = defaultConfig();
    cfg.set("roon.zone", c.in);
    // The zone is the last member of its object, so a line end follows with no comma. Matching
    // from the key to that line end covers the whole written value.
    EXPECT_THAT(configJSON(cfg), HasSubstr("\"zone\": " + c.out + "\n")) << c.out;
  }
}

TEST(ConfigFile, RoundTripsEveryField) {
  TempDir dir;
  Config c = defaultConfig();
  c.dataDir = dir.str();
  // Port, time-out and preferred source differ from the defaults 8765, 300 and "recent". The
  // record read into starts from the defaults, so a member that was not read back would show.
  c.Port = 1;
  c.PausedTimeout = 0;
  c.PreferredSource = "plex";
  c.Bonjour = false;
  fixtures::setRoon(c, {false, "core", "<Zone & \"Co\">\n\xE2\x80\xA8"});
  fixtures::setPlex(c, {true, "srv", "tok", "pl"});
  ASSERT_EQ(saveConfig(c), "");

  Config back = defaultConfig();
  // Set to 0 so that the 2 expected below can only have come from the file.
  back.ConfigVersion = 0;
  ASSERT_EQ(decodeConfig(readAll(configPath(dir.str())), back), "");
  EXPECT_EQ(back.ConfigVersion, 2);
  EXPECT_EQ(back.Port, c.Port);
  EXPECT_EQ(back.PausedTimeout, c.PausedTimeout);
  EXPECT_EQ(back.PreferredSource, c.PreferredSource);
  EXPECT_EQ(back.Bonjour, c.Bonjour);
  EXPECT_EQ(roonSettings(back), roonSettings(c));
  EXPECT_EQ(plexSettings(back), plexSettings(c));
}

TEST(ConfigFile, SaveReplacesWholeFileAndLeavesNoTemporaries) {
  TempDir dir;
  const std::string path = configPath(dir.str());
  // If the new text were written over the old without cutting it, the remaining x's would follow
  // it and the comparison would fail.
  writeAll(path, std::string(10000, 'x'));  // longer than what replaces it
  Config c = defaultConfig();
  c.dataDir = dir.str();
  ASSERT_EQ(saveConfig(c), "");
  EXPECT_EQ(readAll(path), configJSON(c));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // One entry means config.json is alone: a temporary file used for saving must be gone by the
  // time saveConfig returns.
  EXPECT_EQ(entries, 1);
}

TEST(ConfigFile, SaveReportsWhatCannotBeWritten) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so the data folder cannot be made.
  writeAll(dir.path() / "file", "x");
  Config c = defaultConfig();
  c.dataDir = (dir.path() / "file" / "sub").string();
  EXPECT_NE(saveConfig(c), "");

  c.dataDir = dir.str();
  // Here the data folder itself is fine, and it is putting the file in place that fails. Both
  // failures come back as a non-empty text.
  fs::create_directory(configPath(dir.str()));  // a folder cannot be replaced by the file
  EXPECT_NE(saveConfig(c), "");
}

// ------------------------------------------------------------------ paused timeout

// The setting takes any count of seconds; one past what the steady clock can
// hold must not wrap into a short time-out when multiplied out into ticks.
TEST(PausedLimit, ForeverForNothingAndSaturatesPastTheClock) {
  using Ticks = std::chrono::steady_clock::duration;
  using std::chrono::seconds;
  // The cast drops the fraction. With 64-bit nanosecond ticks the clock's limit is 9223372036.85
  // s, so this is 9223372036.
  constexpr int64_t most = std::chrono::duration_cast<seconds>(Ticks::max()).count();
  struct Case {
    const char* name;
    int64_t seconds;
    Ticks want;
  } cases[] = {
      {"0 is forever", 0, Ticks::zero()},
      {"negative is forever", -1, Ticks::zero()},
      {"most negative is forever", std::numeric_limits<int64_t>::min(), Ticks::zero()},
      {"one second", 1, seconds(1)},
      {"the default", 300, seconds(300)},
      {"last whole second the clock holds", most - 1, seconds(most - 1)},
      {"the clock's own limit", most, Ticks::max()},
      {"2^64 ns in seconds, which wraps to 0.29 s", 18446744074, Ticks::max()},
      {"largest setting", std::numeric_limits<int64_t>::max(), Ticks::max()},
  };
  // Zero ticks stands for "no limit", not for a time-out that ends at once. For the wrapping row,
  // 18446744074 s is 18446744074000000000 ns; less 2^64 that leaves 290448384 ns, so an unchecked
  // product would end the pause after 0.29 s.
  for (const Case& c : cases) EXPECT_EQ(pausedLimit(c.seconds).count(), c.want.count()) << c.name;
}

}  // namespace
}  // namespace vantro
