// The MPD source's settings: which server texts name a daemon, how the
// table's settings travel through the options, the environment, config.json
// and the settings API, and that the password never follows a posted address.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/config.h"
#include "core/runtime.h"
#include "platform/files.h"
#include "platform/log.h"
#include "sources/mpd/mpd_settings.h"
#include "sources/source_list.h"
#include "support/tempdir.h"
#include "web/http.h"
#include "web/settings_api.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Follows the server text and the password from where they are given to where they are used.
// parseMpdAddress judges the text alone, loadConfig and decodeConfig fill a Config from the
// layers, checkSettings tidies and checks it, and postSettings changes the one held by a running
// App. mpdSettings reads the pair back out of a Config, which is how the tests compare results. A
// bad locked server text is reported by lockedSettingsError, to be asked after loading.
TEST(MpdSettings, ServerTexts) {
  struct Case {
    const char* text;
    std::string host;
    uint16_t port;
    bool local;
    bool ok;
    std::string shown;
  };
  // The port defaults to 6600 and must be plain digits from 1 to 65535, which rules out 0, 65536,
  // "+66" and "66x". An IPv6 address needs brackets, as its colons could be taken for the one
  // before a port. A leading slash means a local socket.
  const Case cases[] = {
      {"music.local", "music.local", 6600, false, true, "music.local:6600"},
      {"192.168.1.20:6601", "192.168.1.20", 6601, false, true, "192.168.1.20:6601"},
      {"[::1]:6602", "::1", 6602, false, true, "[::1]:6602"},
      {"[fe80::1]", "fe80::1", 6600, false, true, "[fe80::1]:6600"},
      {"/run/mpd/socket", "/run/mpd/socket", 6600, true, true, "/run/mpd/socket"},
      {" box:6600 ", "box", 6600, false, true, "box:6600"},
      {"box:", "", 0, false, false, ""},
      {"box:0", "", 0, false, false, ""},
      {"box:65536", "", 0, false, false, ""},
      {"box:+66", "", 0, false, false, ""},
      {"box:66x", "", 0, false, false, ""},
      {"http://box", "", 0, false, false, ""},
      {"::1", "", 0, false, false, ""},
      {"[::1", "", 0, false, false, ""},
      {"bad host", "", 0, false, false, ""},
      {":6600", "", 0, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MpdAddress a = parseMpdAddress(c.text);
    EXPECT_EQ(a.error.empty(), c.ok) << a.error;
    // A refused text needs just an error; the other columns of those rows aren't compared.
    if (!c.ok) continue;
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.local, c.local);
    // A socket path has no port, so the 6600 in that row is not compared.
    if (!c.local) {
      EXPECT_EQ(a.port, c.port);
    }
    // The shown form spells out the default port and puts the brackets back around IPv6.
    EXPECT_EQ(a.text(), c.shown);
  }
}

// Loads with the test's own folder and a map in place of the environment, so variables set on the
// machine can't change the result.
LoadResult load(const fixtures::TempDir& dir, std::vector<std::string> args,
                std::map<std::string, std::string> vars) {
  args.insert(args.begin(), {"-data", dir.str()});
  std::string messages;
  return loadConfig(
      args, settingTables(),
      [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        // An unset variable is nullopt, which is not the same as one set to an empty text.
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      messages);
}

// The table's settings go through the four layers like every other: the
// environment and the options lock what they set, a locked server text is
// checked at the start, config.json keeps the "mpd" object, -prefer takes mpd.
TEST(MpdSettings, LayersLockAndCheck) {
  fixtures::TempDir dir{"vantro-mpd-settings-"};

  LoadResult r = load(dir, {"-prefer", "MPD"}, {{"VANTRO_MPD_SERVER", "box:6601"}, {"VANTRO_MPD_PASSWORD", "pw"}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(mpdSettings(r.cfg), (MpdSettings{"box:6601", "pw"}));
  EXPECT_EQ(r.lockedBy.at("mpd.server"), "VANTRO_MPD_SERVER");
  EXPECT_EQ(r.cfg.PreferredSource, "mpd");
  EXPECT_EQ(lockedSettingsError(r), "");

  // The option beats the environment, and lockedBy names the layer that won. One dash or two will
  // do, with the value as the next argument or after an equals sign.
  r = load(dir, {"-mpd-server", "/run/mpd/socket", "--mpd-password=x"}, {{"VANTRO_MPD_SERVER", "box"}});
  EXPECT_EQ(mpdSettings(r.cfg), (MpdSettings{"/run/mpd/socket", "x"}));
  EXPECT_EQ(r.lockedBy.at("mpd.server"), "-mpd-server");

  // 99999 is past the last port. The message opens with the option that set the value, so the user
  // knows where to correct it.
  r = load(dir, {"-mpd-server", "box:99999"}, {});
  EXPECT_EQ(lockedSettingsError(r),
            "-mpd-server: MPD server: give an address like 192.168.1.20, 192.168.1.20:6600 or /run/mpd/socket");

  EXPECT_NE(usageText("/d", *settingTables()).find("-mpd-password"), std::string::npos);

  Config cfg = defaultConfig();
  EXPECT_EQ(mpdSettings(cfg), MpdSettings{});
  // Keys are found whatever their case: "MPD" and "Server" here.
  ASSERT_EQ(decodeConfig(R"({"MPD": {"Server": "box:6601", "password": "s3cret"}})", cfg), "");
  EXPECT_EQ(mpdSettings(cfg), (MpdSettings{"box:6601", "s3cret"}));
  // A number where text belongs is an error and isn't converted.
  EXPECT_NE(decodeConfig(R"({"mpd": {"server": 5}})", cfg), "");
  const std::string file = configJSON(cfg);
  // The match runs to the closing brace of the file, so it also fixes the object's place as the
  // last one, with the password stored in it.
  EXPECT_NE(file.find("\"mpd\": {\n    \"server\": \"box:6601\",\n    \"password\": \"s3cret\"\n  }\n}\n"),
            std::string::npos)
      << file;
  // With true as second argument the password is left out.
  EXPECT_EQ(configJSON(cfg, true).find("s3cret"), std::string::npos);
}

TEST(MpdSettings, ValuesAreTidiedAndChecked) {
  const struct {
    const char* server;
    const char* password;
    const char* error;
    MpdSettings after;
  } cases[] = {
      {" box ", "  pass word \"quoted\"  ", "", {"box", "pass word \"quoted\""}},
      {"", "a\nb", "MPD password: a password can't hold a line break", {}},
      {"box:0", "", "MPD server: give an address like 192.168.1.20, 192.168.1.20:6600 or /run/mpd/socket", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Config cfg = defaultConfig();
    cfg.set("mpd.server", std::string(c.server));
    cfg.set("mpd.password", std::string(c.password));
    // checkSettings also changes cfg: spaces around both values go, while those inside the
    // password and its quotes stay.
    EXPECT_EQ(checkSettings(cfg), c.error);
    // After an error the values aren't compared, so those rows leave them empty.
    if (!*c.error) {
      EXPECT_EQ(mpdSettings(cfg), c.after);
    }
  }
  Config cfg = defaultConfig();
  cfg.PreferredSource = " Mpd ";
  EXPECT_EQ(checkSettings(cfg), "");
  EXPECT_EQ(cfg.PreferredSource, "mpd");
}

// The stored password belongs to the daemon it was given for: a post that
// moves the server elsewhere drops it unless it gives one again.
TEST(MpdSettings, PasswordStaysWithItsServer) {
  // Keeps log lines out of the test's output. The sink stays set until the last line of the test
  // clears it.
  setLogSinkForTest([](std::string_view) {});
  fixtures::TempDir tmp{"vantro-mpd-post-"};
  // Each case starts from server "localhost" and password "pw". " LOCALHOST:6600 " is the same
  // daemon, as case doesn't count and 6600 is the default port, so "pw" stays; port 6601 is
  // another daemon and loses it. A locked password can't be dropped, so there the move itself is
  // refused with 400 and both values stay.
  const struct {
    const char* name;
    std::set<std::string> locked;
    const char* post;
    int status;
    const char* password;  // afterwards
    const char* server;    // afterwards
  } cases[] = {
      {"same daemon, other spelling", {}, R"({"mpd":{"server":" LOCALHOST:6600 "}})", 200, "pw", "LOCALHOST:6600"},
      {"another port", {}, R"({"mpd":{"server":"localhost:6601"}})", 200, "", "localhost:6601"},
      {"another host with its own password", {}, R"({"mpd":{"server":"10.9.9.9","password":"new"}})", 200, "new",
       "10.9.9.9"},
      {"the server removed", {}, R"({"mpd":{"server":""}})", 200, "", ""},
      {"a password fixed for the run never follows", {"mpd.password"}, R"({"mpd":{"server":"10.9.9.9"}})", 400, "pw",
       "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = defaultConfig();
    cfg.set("roon.enabled", false);
    cfg.dataDir = tmp.str();
    cfg.set("mpd.server", std::string("localhost"));
    cfg.set("mpd.password", std::string("pw"));
    cfg.locked = std::make_shared<const std::set<std::string>>(c.locked);
    // Declared before the App that refers to it, so it is destroyed after it. It isn't started:
    // postSettings is called directly on the test's thread.
    Runtime rt{1, 1};
    App app(cfg, rt, makeSources(cfg, rt));
    HttpRequest req;
    req.method = "POST";
    req.target = "/settings";
    // No listener is involved, so the peer and the headers are filled in by hand, as for a request
    // from this machine.
    req.peer = "127.0.0.1";
    req.headers = {{"Host", "127.0.0.1:8765"}, {"Content-Type", "application/json"}};
    req.body = c.post;
    const auto [status, text] = postSettings(app, req);
    EXPECT_EQ(status, c.status) << text;
    EXPECT_EQ(mpdSettings(app.conf()), (MpdSettings{c.server, c.password}));
    const json doc = json::parse(settingsJSON(app));
    EXPECT_EQ(doc["settings"]["mpd"]["password"], "");  // never sent back
    // With the password blanked, this flag is how a client learns that one is stored.
    EXPECT_EQ(doc["mpd_password_set"], *c.password != 0);
    // The cases share one folder, so a file saved by this one must not reach the next. Removing a
    // missing file is no error, should a post have saved nothing.
    fs::remove(tmp.path() / "config.json");
  }
  setLogSinkForTest({});
}

}  // namespace
}  // namespace vantro
