// The settings API in process: a real App on a temporary data folder, requests
// built by hand, config.json read back from disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "web/http.h"
#include "sources/source_list.h"
#include "platform/log.h"
#include "sources/roon/roon_client.h"
#include "core/runtime.h"
#include "web/settings_api.h"
#include "core/app.h"
#include "support/tempdir.h"
#include "support/settings.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string hostName() {
  char buf[256] = {0};
  ::gethostname(buf, sizeof buf - 1);
  // One byte less than the buffer was offered, so the last zero survives and a name cut to fit
  // still ends properly.
  return buf;
}

// Binary mode keeps the bytes as they were written. A missing file gives an empty text, which
// json::parse then refuses.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every setting as text, to compare two records field by field.
std::string field(const Config& c, std::string_view key) {
  if (key == "port") return std::to_string(c.Port);
  if (key == "paused_timeout") return std::to_string(c.PausedTimeout);
  if (key == "preferred_source") return c.PreferredSource;
  if (key == "bonjour") return c.Bonjour ? "true" : "false";
  if (key == "roon.enabled") return roonSettings(c).Enabled ? "true" : "false";
  if (key == "roon.core") return roonSettings(c).Core;
  if (key == "roon.zone") return roonSettings(c).Zone;
  if (key == "plex.enabled") return plexSettings(c).Enabled ? "true" : "false";
  if (key == "plex.server") return plexSettings(c).Server;
  if (key == "plex.token") return plexSettings(c).Token;
  if (key == "plex.player") return plexSettings(c).Player;
  // A new setting needs its own branch above. Without one, two records both give "?" for it and
  // compare as equal.
  return "?";
}

// One line for each key, such as "port=8765", so a failed comparison prints the setting that
// differs.
std::string snapshot(const Config& c) {
  std::string out;
  for (auto k : kSettingKeys) out += std::string(k) + "=" + field(c, k) + "\n";
  return out;
}

// Collects log lines for the life of the object.
struct LogCapture {
  // Guards lines: the sink may be called from a thread other than the one reading them.
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    // The sink keeps a pointer to this object, so the object must not be moved or copied while it
    // is installed.
    setLogSinkForTest([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  // Replaces the sink before the members go away, as a later log line would otherwise write into a
  // destroyed vector. It leaves the silent sink of SetUp in place, not the ordinary one.
  ~LogCapture() { setLogSinkForTest([](std::string_view) {}); }
  // Joins without a separator, because each line brings its own line end. A copy is returned so
  // that the caller can search it without the lock.
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto& l : lines) out += l;
    return out;
  }
};

// A test calls make to build the App, posts bodies to it, then compares three things: the reply,
// the running settings from conf() and config.json on disk. Nothing is built in SetUp, since most
// tests need their own starting settings or locks.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSinkForTest([](std::string_view) {});  // "Settings saved" for every post is noise here
  }
  void TearDown() override {
    // The App goes first, while the sink is still silent, so that whatever it logs on its way out
    // stays off the test output.
    app.reset();
    setLogSinkForTest({});
  }

  // Roon stays off in every test: the runtime is never started, and nothing
  // may go looking for a Core. Plex addresses are loopback ones.
  static Config base() {
    Config c = defaultConfig();
    c.set("roon.enabled", false);
    return c;
  }

  // Builds the App, replacing the one before, so a reference from an earlier call is dead after
  // the next. A folder the caller has set is kept; an empty one becomes the temporary folder. The
  // locks come from the second argument alone: a set already in the record is overwritten.
  App& make(Config c = base(), std::set<std::string> locked = {}) {
    if (c.dataDir.empty()) c.dataDir = dir.string();
    c.locked = std::make_shared<const std::set<std::string>>(std::move(locked));
    // The record is copied into both calls, not moved, because the order in which arguments are
    // evaluated is not fixed.
    app = std::make_unique<App>(c, rt, makeSources(c, rt));
    return *app;
  }

  // An empty content type or origin leaves that header out altogether, which differs from sending
  // it empty. Host is sent even when it is empty.
  static HttpRequest request(std::string body, std::string contentType = "application/json",
                             std::string origin = "", std::string host = "127.0.0.1:8765") {
    HttpRequest r;
    r.method = "POST";
    r.target = "/settings";
    r.peer = "127.0.0.1";
    r.headers.emplace_back("Host", std::move(host));
    if (!contentType.empty()) r.headers.emplace_back("Content-Type", std::move(contentType));
    if (!origin.empty()) r.headers.emplace_back("Origin", std::move(origin));
    r.body = std::move(body);
    return r;
  }

  // Needs an App from make. The default headers pass the request checks, so the status depends on
  // the body and the settings.
  std::pair<int, json> post(std::string body) {
    auto [status, text] = postSettings(*app, request(std::move(body)));
    return {status, json::parse(text)};
  }

  // Reads the disk again on each call, so it shows the latest save. It throws when there is no
  // file, hence fileExists for tests that expect none.
  json file() const { return json::parse(readText(dir / "config.json")); }
  bool fileExists() const { return fs::exists(dir / "config.json"); }

  // Stands before app in the class because sources and App are built on it and must be destroyed
  // before it.
  Runtime rt{1, 1};
  fixtures::TempDir tmp{"vantro-settings-"};
  // Initialised from tmp, so it has to be declared after it.
  const fs::path dir = tmp.path();
  std::unique_ptr<App> app;
};

// --- request checks -------------------------------------------------------

struct GateCase {
  const char* name;
  // Empty here, as in origin, means that the header is not sent.
  std::string contentType;
  std::string origin;
  std::string host;
  int status;
};

// Lets a failure show the row's name and not its raw bytes. GoogleTest finds it by the argument's
// type, so it must live in that type's namespace.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class GateTest : public SettingsTest, public ::testing::WithParamInterface<GateCase> {};

// The body is valid and the same for every row, so the headers alone decide the outcome.
TEST_P(GateTest, AnswersOrRefuses) {
  const auto& c = GetParam();
  make();
  // Taken before the request, to prove below that a refusal leaves the running settings alone.
  const std::string before = snapshot(app->conf());
  auto [status, body] = postSettings(*app, request(R"({"paused_timeout":60})", c.contentType, c.origin, c.host));
  EXPECT_EQ(status, c.status) << body;
  auto doc = json::parse(body);
  if (c.status == 415) {
    EXPECT_EQ(body, R"({"error":"send the settings as application/json","ok":false})");
  } else if (c.status == 403) {
    // What follows says how to allow the name; allowed_hosts_test.cpp checks it.
    EXPECT_TRUE(doc["error"].get<std::string>().starts_with(
        "settings can only be changed from this server's own settings page"))
        << body;
    EXPECT_EQ(doc["ok"], false);
  }
  if (c.status != 200) {
    EXPECT_EQ(snapshot(app->conf()), before);
    // No file existed before the request, so its absence shows that a refusal saved nothing.
    EXPECT_FALSE(fileExists());
  } else {
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(app->conf().PausedTimeout, 60);
  }
}

// Asked of the system, so the row that uses it tests a different name on each machine.
const std::string kHost = hostName();

// The content type is compared without case and without its parameters. Origin must then match
// Host, port included: 9999 against 8765 is refused, and so is a missing port against a given one.
// Agreement is not enough, as the name must also belong to this machine. The function at the end
// turns each name into part of the test's name, so names must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, GateTest,
    ::testing::Values(
        GateCase{"TextPlain", "text/plain", "", "127.0.0.1:8765", 415},
        GateCase{"NoContentType", "", "", "127.0.0.1:8765", 415},
        GateCase{"FormPost", "application/x-www-form-urlencoded", "", "127.0.0.1:8765", 415},
        GateCase{"CapitalsWithCharset", "APPLICATION/JSON; Charset=UTF-8", "", "127.0.0.1:8765", 200},
        GateCase{"SameOrigin", "application/json", "http://127.0.0.1:8765", "127.0.0.1:8765", 200},
        GateCase{"SameOriginOtherCase", "application/json", "http://LocalHost:8765", "localhost:8765", 200},
        GateCase{"OtherHost", "application/json", "http://evil.example:8765", "127.0.0.1:8765", 403},
        GateCase{"OtherPort", "application/json", "http://127.0.0.1:9999", "127.0.0.1:8765", 403},
        GateCase{"NullOrigin", "application/json", "null", "127.0.0.1:8765", 403},
        GateCase{"OriginWithoutPortAgainstHostWithPort", "application/json", "http://127.0.0.1", "127.0.0.1:8765",
                 403},
        // DNS rebinding: the page's name now points at this machine, so Origin and Host agree.
        GateCase{"RebindingHost", "application/json", "http://attacker.example:8765", "attacker.example:8765", 403},
        // No browser posts without Origin: a script is taken under any name.
        GateCase{"ScriptOnAnyHostWithoutOrigin", "application/json", "", "vantro-box:8765", 200},
        GateCase{"ScriptWithoutHostOrOrigin", "application/json", "", "", 200},
        GateCase{"LanAddress", "application/json", "http://192.168.1.20:8765", "192.168.1.20:8765", 200},
        GateCase{"IPv6Loopback", "application/json", "http://[::1]:8765", "[::1]:8765", 200},
        GateCase{"MachineNameDotLocal", "application/json", "", kHost + ".LOCAL:8765", 200}),
    [](const auto& info) { return std::string(info.param.name); });

// With "studio.lan" as the machine's name, the full name and its first part are both accepted,
// each also with .local, with any of the ports shown and in any case. Literal addresses pass
// without a comparison. The name has to match as a whole: "studiox" and "evil.studio" merely
// contain it.
TEST(OwnHostName, AcceptsOnlyNamesOfThisMachine) {
  struct Case {
    const char* host;
    bool own;
  } cases[] = {
      {"127.0.0.1", true},         {"127.0.0.1:8765", true},     {"192.168.1.20:80", true},
      {"[::1]:8765", true},        {"[fe80::1]", true},          {"localhost", true},
      {"LOCALHOST:8765", true},    {"studio", true},             {"Studio.local", true},
      {"studio.lan", true},        {"studio.lan.local:8765", true}, {"STUDIO.LOCAL:1", true},
      {"", false},                 {":8765", false},             {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false}, {"evil.studio", false},       {"studio.evil", false},
      {"studiox", false},          {"studio.localx", false},     {"[::1", false},
      {"local", false},            {"lan", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ownHostName(c.host, "studio.lan"), c.own) << c.host;
  // A machine without a name owns none. The second line matters because an empty name with .local
  // added would equal ".local".
  EXPECT_FALSE(ownHostName("anything", ""));
  EXPECT_FALSE(ownHostName(".local", ""));
}

// --- reading and validating the body ---------------------------------------

struct BadCase {
  const char* name;
  std::string body;
  std::string error;  // exact, or a prefix when it ends in "…"
};

// Prints the name alone, which also keeps long bodies out of the output.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadBodyTest : public SettingsTest, public ::testing::WithParamInterface<BadCase> {};

// Each body must be refused before anything has happened: no hook call, no file, no changed
// setting.
TEST_P(BadBodyTest, RefusesAndChangesNothing) {
  const auto& c = GetParam();
  Config cfg = base();
  // Gives the App a token that a careless error text could repeat, and something to lose if a
  // refused body were partly applied.
  cfg.set("plex.token", "tok-XYZ-123");
  cfg.set("plex.server", "127.0.0.1:32400");
  make(cfg);
  int hookCalls = 0;
  // The hook would accept any change, so a count above zero means that validation let the body
  // through.
  app->setHook([&](const Config&, const Config&) {
    ++hookCalls;
    return std::string();
  });
  const std::string before = snapshot(app->conf());

  auto [status, doc] = post(c.body);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(doc["ok"], false);
  const std::string err = doc["error"].get<std::string>();
  if (c.error.ends_with("…")) {
    // The ellipsis takes three bytes in UTF-8, so three are cut to leave the prefix.
    EXPECT_TRUE(err.starts_with(c.error.substr(0, c.error.size() - 3))) << err;
  } else {
    EXPECT_EQ(err, c.error);
  }
  EXPECT_EQ(err.find("tok-XYZ"), std::string::npos) << err;
  // This is the token inside the posted bodies; the line above looks for the stored one.
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  EXPECT_EQ(snapshot(app->conf()), before);
  EXPECT_EQ(hookCalls, 0);
  EXPECT_FALSE(fileExists());
}

// Two kinds of refusal. Text that cannot be decoded gives "bad settings: " and a reason. Values
// that decode but make no sense have a message of their own: 65536 is a readable number just past
// the last port, 65535, while 18446744073709551615 does not fit a signed 64-bit integer and fails
// in decoding. An unknown member is ignored, yet its number must still be readable. Where two
// values are wrong, the source is reported before the port.
INSTANTIATE_TEST_SUITE_P(
    Settings, BadBodyTest,
    ::testing::Values(
        BadCase{"PortAsString", R"({"port":"8766"})", "bad settings: …"},
        BadCase{"PortAsFraction", R"({"port":8766.5})", "bad settings: …"},
        BadCase{"PortBeyondRange", R"({"port":18446744073709551615})", "bad settings: …"},
        BadCase{"PortBeyondADouble", R"({"port":1e400})", "bad settings: …"},
        BadCase{"UnknownMemberBeyondADouble", R"({"port":8766,"x":-92E23372036854775807})", "bad settings: …"},
        BadCase{"SwitchAsString", R"({"roon":{"enabled":"yes"}})", "bad settings: …"},
        BadCase{"SectionAsList", R"({"plex":[]})", "bad settings: …"},
        BadCase{"NotAnObject", R"([1,2])", "bad settings: …"},
        BadCase{"Empty", "", "bad settings: …"},
        BadCase{"SyntaxError", R"({port:1})", "bad settings: …"},
        BadCase{"TrailingText", R"({"port":8765} x)", "bad settings: …"},
        // The reader's message would quote the text around the error: the token.
        BadCase{"TruncatedToken", R"({"plex":{"token":"s3cret-token)", "bad settings: …"},
        BadCase{"ControlCharInToken", "{\"plex\":{\"token\":\"s3cret\ttoken\"}}", "bad settings: …"},
        BadCase{"TokenAsNumber", R"({"plex":{"token":123456}})", "bad settings: …"},
        BadCase{"PortZero", R"({"port":0})", "invalid port 0"},
        BadCase{"PortTooHigh", R"({"port":65536})", "invalid port 65536"},
        BadCase{"PortNegative", R"({"port":-3})", "invalid port -3"},
        BadCase{"NegativePausedTime", R"({"paused_timeout":-1})", "the paused time can't be negative"},
        BadCase{"UnknownSource", R"({"preferred_source":"spotify"})", "preferred source must be recent, roon, plex or mpd"},
        BadCase{"EmptySource", R"({"preferred_source":"  "})", "preferred source must be recent, roon, plex or mpd"},
        BadCase{"SourceCheckedBeforePort", R"({"preferred_source":"x","port":0})",
                "preferred source must be recent, roon, plex or mpd"},
        BadCase{"CoreWithSpace", R"({"roon":{"core":"my core"}})",
                "Roon Core: give an address like 192.168.1.20 or 192.168.1.20:9330"},
        BadCase{"CoreAsURL", R"({"roon":{"core":"http://127.0.0.1:9330"}})",
                "Roon Core: give an address like 192.168.1.20 or 192.168.1.20:9330"},
        BadCase{"FtpScheme", R"({"plex":{"server":"ftp://127.0.0.1:32400"}})", "Plex server: use http:// or https://"},
        BadCase{"EmptyScheme", R"({"plex":{"server":"://127.0.0.1:32400"}})", "Plex server: use http:// or https://"},
        BadCase{"ServerWithPath", R"({"plex":{"server":"http://127.0.0.1:32400/web"}})",
                "Plex server: give an address like 192.168.1.20:32400"},
        BadCase{"ServerOnlySlashes", R"({"plex":{"server":"http:///"}})",
                "Plex server: give an address like 192.168.1.20:32400"},
        BadCase{"PlexWithoutServer", R"({"plex":{"enabled":true,"server":""}})",
                "Plex needs both a server address and a token"},
        BadCase{"PlexWithBlankToken", R"({"plex":{"enabled":true,"token":"   "}})",
                "Plex needs both a server address and a token"},
        BadCase{"ClearTokenWithPlexOn", R"({"plex_token_clear":true,"plex":{"enabled":true}})",
                "Plex needs both a server address and a token"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, BodyIsCutAt64KiB) {
  make();
  // Padding after a whole object: the cut leaves valid JSON.
  std::string padded = R"({"paused_timeout":61})" + std::string(70000, ' ');
  // The body is 70021 bytes, of which the first 21 are the whole object. Only spaces are lost.
  EXPECT_EQ(post(padded).first, 200);
  EXPECT_EQ(app->conf().PausedTimeout, 61);

  // A member that runs past the cut: the rest never arrives.
  std::string longText = R"({"plex":{"player":")" + std::string(70000, 'a') + R"("}})";
  auto [status, doc] = post(longText);
  // The text breaks off inside a string, so decoding fails and the player stays empty; a shortened
  // name is not stored.
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with("bad settings: "));
  EXPECT_EQ(plexSettings(app->conf()).Player, "");
}

// One post covers what is forgiven: member names in any case, spaces around values, capitals in
// the source's name and members nobody knows.
TEST_F(SettingsTest, NormalisesAndStoresWhatItAccepts) {
  make();
  auto [status, doc] = post(R"({
    "Preferred_Source": "  ROON ",
    "PORT": 8765,
    "unknown": {"deep": [1, 2]},
    "config_version": 7,
    "roon": {"Zone": "  Living <Room>\u00a0", "core": " 127.0.0.1:9330 "},
    "plex": {"SERVER": "HTTP://127.0.0.1:32400/", "token": " abc ", "player": "\t", "enabled": true}
  })");
  ASSERT_EQ(status, 200) << doc;
  // The reply holds these two members and nothing else. Its port is the one in the settings after
  // the change.
  EXPECT_EQ(doc.dump(), R"({"ok":true,"port":8765})");
  Config c = app->conf();
  EXPECT_EQ(c.PreferredSource, "roon");
  // The non-breaking space at the end is trimmed like an ordinary one, and the angle brackets are
  // stored as they came.
  EXPECT_EQ(roonSettings(c).Zone, "Living <Room>");
  EXPECT_EQ(roonSettings(c).Core, "127.0.0.1:9330");
  EXPECT_EQ(plexSettings(c).Server, "HTTP://127.0.0.1:32400/");  // the scheme and slash stay
  EXPECT_EQ(plexSettings(c).Token, "abc");
  // A value of nothing but white space, here a tab, ends up empty.
  EXPECT_EQ(plexSettings(c).Player, "");
  EXPECT_TRUE(plexSettings(c).Enabled);

  json f = file();
  EXPECT_EQ(f["preferred_source"], "roon");
  EXPECT_EQ(f["roon"]["zone"], "Living <Room>");
  EXPECT_EQ(f["plex"]["server"], "HTTP://127.0.0.1:32400/");
  EXPECT_EQ(f["plex"]["token"], "abc");
  // The posted 7 is ignored: the version describes the file's format and is not a setting.
  EXPECT_EQ(f["config_version"], 2);
}

// Member names match in any case, so both spellings mean the same setting and are taken in the
// order of the text.
TEST_F(SettingsTest, LaterSpellingOfAMemberWins) {
  make();
  EXPECT_EQ(post(R"({"paused_timeout":10,"PAUSED_TIMEOUT":20})").first, 200);
  EXPECT_EQ(app->conf().PausedTimeout, 20);
}

TEST_F(SettingsTest, NullMembersAndMissingMembersKeepTheirValues) {
  Config cfg = base();
  cfg.PausedTimeout = 900;
  cfg.set("roon.zone", "Kitchen");
  make(cfg);
  // A null leaves a single setting or a whole section as it was. The switch in the same body does
  // change, which shows that the post was carried out.
  EXPECT_EQ(post(R"({"paused_timeout":null,"roon":null,"bonjour":false})").first, 200);
  Config c = app->conf();
  EXPECT_EQ(c.PausedTimeout, 900);
  EXPECT_EQ(roonSettings(c).Zone, "Kitchen");
  EXPECT_FALSE(c.Bonjour);
}

// --- the Plex token --------------------------------------------------------

TEST_F(SettingsTest, TokenIsKeptClearedOrReplaced) {
  Config cfg = base();
  cfg.set("plex.enabled", true);
  cfg.set("plex.server", "127.0.0.1:32400");
  cfg.set("plex.token", "tok-XYZ-123");
  make(cfg);
  // Starts after the App is built, so it holds what the posts below cause to be logged.
  LogCapture log;

  // The page sends an empty token when the user did not touch the field.
  EXPECT_EQ(post(R"({"plex":{"enabled":true,"server":"127.0.0.1:32400","token":""}})").first, 200);
  EXPECT_EQ(plexSettings(app->conf()).Token, "tok-XYZ-123");
  // The file must keep the token as well, or it would be lost at the next start.
  EXPECT_EQ(file()["plex"]["token"], "tok-XYZ-123");
  EXPECT_EQ(post(R"({"paused_timeout":60})").first, 200);
  EXPECT_EQ(plexSettings(app->conf()).Token, "tok-XYZ-123");
  // Anything but true leaves the token.
  EXPECT_EQ(post(R"({"plex_token_clear":"yes"})").first, 200);
  EXPECT_EQ(post(R"({"plex_token_clear":1})").first, 200);
  // Both posts were accepted with 200, so a wrong type here is ignored and not reported as an
  // error.
  EXPECT_EQ(plexSettings(app->conf()).Token, "tok-XYZ-123");

  // The body names no server, so the address stays and the new token simply takes the old one's
  // place.
  EXPECT_EQ(post(R"({"plex":{"token":"new-token"}})").first, 200);
  EXPECT_EQ(plexSettings(app->conf()).Token, "new-token");

  // Clearing succeeds because the same post turns Plex off. With Plex on it is refused, as
  // BadBodyTest's ClearTokenWithPlexOn shows.
  auto [status, doc] = post(R"({"Plex_Token_Clear":true,"plex":{"enabled":false}})");
  EXPECT_EQ(status, 200) << doc;
  EXPECT_EQ(plexSettings(app->conf()).Token, "");
  EXPECT_FALSE(plexSettings(app->conf()).Enabled);
  EXPECT_EQ(file()["plex"]["token"], "");

  EXPECT_EQ(log.all().find("tok-XYZ"), std::string::npos);
  EXPECT_EQ(log.all().find("new-token"), std::string::npos);
}

// Any client on the network can post a new Plex address; the stored token
// must not follow it there. It stays only while the server stays the same.
TEST_F(SettingsTest, TokenStaysWithItsServer) {
  const struct {
    const char* name;
    const char* stored;
    bool enabled;
    std::set<std::string> locked;
    const char* post;
    int status;
    const char* token;   // afterwards
    const char* server;  // afterwards
    const char* error;   // when refused
  } cases[] = {
      {"same server, other spelling", "127.0.0.1:32400", true, {},
       R"({"plex":{"server":" HTTP://127.0.0.1:32400/ "}})", 200, "tok-XYZ-123", "HTTP://127.0.0.1:32400/", ""},
      {"the default port spelled out", "plexbox", true, {},
       R"({"plex":{"server":"http://PLEXBOX:32400"}})", 200, "tok-XYZ-123", "http://PLEXBOX:32400", ""},
      {"another host while Plex is on", "127.0.0.1:32400", true, {},
       R"({"plex":{"server":"http://10.9.9.9:32400","token":""}})", 400, "tok-XYZ-123", "127.0.0.1:32400",
       "Plex needs the token again for a new server address"},
      {"another host with another fault", "127.0.0.1:32400", true, {},
       R"({"port":0,"plex":{"server":"10.9.9.9"}})", 400, "tok-XYZ-123", "127.0.0.1:32400", "invalid port 0"},
      {"another port while Plex is off", "127.0.0.1:32400", false, {},
       R"({"plex":{"server":"127.0.0.1:32401"}})", 200, "", "127.0.0.1:32401", ""},
      {"https on the same host has another port", "127.0.0.1", false, {},
       R"({"plex":{"server":"https://127.0.0.1"}})", 200, "", "https://127.0.0.1", ""},
      {"the address removed", "127.0.0.1", false, {}, R"({"plex":{"server":""}})", 200, "", "", ""},
      {"another host with its own token", "127.0.0.1:32400", true, {},
       R"({"plex":{"server":"10.9.9.9","token":"tok-NEW"}})", 200, "tok-NEW", "10.9.9.9", ""},
      {"a token fixed for this run never follows a new address", "127.0.0.1:32400", true, {"plex.token"},
       R"({"plex":{"server":"10.9.9.9"}})", 400, "tok-XYZ-123", "127.0.0.1:32400",
       "the Plex token is set by an option or VANTRO_PLEX_TOKEN; set the Plex server the same way to change it"},
      {"a token fixed for this run stays with its server", "127.0.0.1:32400", true, {"plex.token"},
       R"({"plex":{"server":"http://127.0.0.1:32400"}})", 200, "tok-XYZ-123", "http://127.0.0.1:32400", ""},
      {"a fixed server cannot move", "127.0.0.1:32400", true, {"plex.server"},
       R"({"plex":{"server":"10.9.9.9"}})", 200, "tok-XYZ-123", "127.0.0.1:32400", ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure inside the loop, which would otherwise look alike for all
    // rows.
    SCOPED_TRACE(c.name);
    Config cfg = base();
    cfg.set("plex.enabled", c.enabled);
    cfg.set("plex.server", c.stored);
    cfg.set("plex.token", "tok-XYZ-123");
    // Builds a new App for each row, so no token or address carries over from the row before.
    make(cfg, c.locked);
    auto [status, doc] = post(c.post);
    EXPECT_EQ(status, c.status) << doc;
    EXPECT_EQ(plexSettings(app->conf()).Token, c.token);
    EXPECT_EQ(plexSettings(app->conf()).Server, c.server);
    // The page learns only whether a token is set. The first character is zero exactly when the
    // expected token is empty.
    EXPECT_EQ(json::parse(settingsJSON(*app))["plex_token_set"], *c.token != 0);
    // A locked token is left out because the file does not receive this run's value: it keeps its
    // own or the default.
    if (status == 200 && !c.locked.count("plex.token")) {
      EXPECT_EQ(file()["plex"]["token"], c.token);
    }
    if (status != 200) {
      EXPECT_EQ(doc["error"], c.error);
    }
    // A save takes locked values from the file it finds, so a leftover would leak into a later
    // row. Refused rows wrote none, and removing a missing file is no error.
    fs::remove(dir / "config.json");
  }
}

TEST_F(SettingsTest, DocumentNeverShowsTheToken) {
  Config cfg = base();
  cfg.set("plex.token", "tok-XYZ-123");
  // Characters with a meaning in HTML must come through unescaped, as this is JSON.
  cfg.set("roon.zone", "<b>Den</b> & more");
  cfg.PausedTimeout = 120;
  // Given out of order on purpose: the document lists them sorted, as the set holds them.
  make(cfg, {"roon.enabled", "port", "bonjour"});

  // Compared as text and not as parsed JSON, so the order of the members is checked too.
  const std::string doc = settingsJSON(*app);
  EXPECT_EQ(doc.find("tok-XYZ"), std::string::npos);
  const std::string want =
      R"({"file":)" + json(joinPath(dir.string(), "config.json")).dump() + R"(,"locked":["bonjour","port","roon.enabled"],)" +
      R"("log":)" + json(joinPath(dir.string(), "vantro-server.log")).dump() +
      R"(,"mpd_password_set":false,"platform":)" + json(platformName()).dump() + R"(,"plex_token_set":true,"settings":{"config_version":2,"port":8765,"paused_timeout":120,)" +
      R"("preferred_source":"recent","bonjour":true,"roon":{"enabled":false,"core":"","zone":"<b>Den</b> & more"},)" +
      R"("plex":{"enabled":false,"server":"","token":"","player":""},"mpd":{"server":"","password":""}},"version":"1.2.4"})";
  // The page's form stands between file and locked (ThirdSource and the page's tests look into it).
  std::string rest = doc;
  // Both marks begin with their comma. Erasing from the first up to the second therefore leaves
  // one comma, and the text around the form joins up again.
  const size_t from = rest.find(R"(,"form":[)"), to = rest.find(R"(,"locked":)");
  // Stops here if a mark is missing, since the erase below would work with a position that does
  // not exist.
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << doc;
  rest.erase(from, to - from);
  EXPECT_EQ(rest, want);

  make(base());
  json empty = json::parse(settingsJSON(*app));
  EXPECT_EQ(empty["plex_token_set"], false);
  // With nothing locked the member is an empty list, neither null nor left out.
  EXPECT_EQ(empty["locked"], json::array());
}

// --- locked settings, the hook, saving ---------------------------------------

TEST_F(SettingsTest, LockedSettingsStayAndTheFileKeepsItsOwn) {
  // The file holds what the user chose; -port 8800 and VANTRO_ROON_ZONE forced other values for this run.
  {
    // The inner block closes the stream, so the text is on disk before the App is made.
    std::ofstream f(dir / "config.json");
    f << R"({"config_version":2,"port":9000,"paused_timeout":300,"preferred_source":"plex","bonjour":true,)"
         R"("roon":{"enabled":false,"core":"","zone":"Study"},"plex":{"enabled":false,"server":"","token":"","player":""}})";
  }
  // The values of this run: 8800 and "Forced" differ from the file's 9000 and "Study", so each
  // place can be told apart later.
  Config cfg = base();
  cfg.Port = 8800;
  cfg.set("roon.zone", "Forced");
  cfg.PreferredSource = "plex";
  make(cfg, {"port", "roon.zone"});
  std::vector<std::pair<int64_t, int64_t>> hookPorts;
  // Keeps the port on both sides of the change, to show at which point the lock takes effect.
  app->setHook([&](const Config& before, const Config& after) {
    hookPorts.emplace_back(before.Port, after.Port);
    return std::string();
  });

  auto [status, doc] = post(R"({"port":8801,"roon":{"zone":"Kitchen"},"paused_timeout":60,"preferred_source":"recent"})");
  ASSERT_EQ(status, 200) << doc;
  // Posting a locked setting is no error. The post is accepted, and the reply tells the page which
  // port is really in use.
  EXPECT_EQ(doc["port"], 8800);
  Config c = app->conf();
  EXPECT_EQ(c.Port, 8800);
  EXPECT_EQ(roonSettings(c).Zone, "Forced");
  EXPECT_EQ(c.PausedTimeout, 60);
  ASSERT_EQ(hookPorts.size(), 1u);
  // 8800 on both sides: the locked value was put back before the hook ran, so the hook has no port
  // to change.
  EXPECT_EQ(hookPorts[0], std::make_pair(int64_t{8800}, int64_t{8800}));

  json f = file();
  // Neither this run's 8800 nor the posted 8801 may reach the file, or a value forced for one run
  // would outlast it.
  EXPECT_EQ(f["port"], 9000);
  EXPECT_EQ(f["roon"]["zone"], "Study");
  // Settings that are not locked are written as posted, in the same save.
  EXPECT_EQ(f["paused_timeout"], 60);
  EXPECT_EQ(f["preferred_source"], "recent");
}

TEST_F(SettingsTest, SaveTakesLockedValuesFromTheFileOrTheDefaults) {
  Config cfg = base();
  cfg.dataDir = dir.string();
  cfg.Port = 8800;
  cfg.PausedTimeout = 42;
  // Set by hand because this test calls saveSettings directly, without make and without an App.
  cfg.locked = std::make_shared<const std::set<std::string>>(std::set<std::string>{"port", "plex.token"});
  cfg.set("plex.token", "from-the-environment");

  // No file yet: locked values come from the defaults.
  ASSERT_EQ(saveSettings(cfg), "");
  json f = file();
  EXPECT_EQ(f["port"], 8765);
  // Not locked, so it comes from the record being saved.
  EXPECT_EQ(f["paused_timeout"], 42);
  // The token from the environment must not end up on disk.
  EXPECT_EQ(f["plex"]["token"], "");

  // A file that cannot be decoded counts as the defaults too.
  { std::ofstream(dir / "config.json") << R"({"port":"9000","paused_timeout":1})"; }
  ASSERT_EQ(saveSettings(cfg), "");
  // One wrong type spoils the whole file for this purpose, so the port is the default 8765 and not
  // a 9000 read out of the text.
  EXPECT_EQ(file()["port"], 8765);
}

// A text returned by the hook refuses the change and becomes the error in the reply. The hook is
// asked before anything is kept, so the paused time, valid by itself, is dropped with the port.
TEST_F(SettingsTest, HookFailureRefusesTheWholeChange) {
  make();
  app->setHook([](const Config&, const Config& after) {
    // Uses the port of the second record, which proves that the hook is shown the wanted settings
    // and not the current ones.
    return "port " + std::to_string(after.Port) + " could not be opened (address already in use)";
  });
  const std::string before = snapshot(app->conf());
  auto [status, doc] = post(R"({"port":8799,"paused_timeout":60})");
  EXPECT_EQ(status, 400);
  // The raw string needs its own delimiter: the text contains a bracket followed by a quote, which
  // would end a plain one.
  EXPECT_EQ(doc.dump(), R"j({"error":"port 8799 could not be opened (address already in use)","ok":false})j");
  EXPECT_EQ(snapshot(app->conf()), before);
  EXPECT_FALSE(fileExists());
}

TEST_F(SettingsTest, UnwritableFolderAppliesAndWarns) {
  // A folder below a plain file cannot be made, whoever runs the test.
  { std::ofstream(dir / "plain") << "x"; }
  Config cfg = base();
  // Set before make, which leaves a folder alone once it is given.
  cfg.dataDir = (dir / "plain" / "data").string();
  make(cfg);
  LogCapture log;

  auto [status, doc] = post(R"({"paused_timeout":60})");
  // A failed save does not undo the change. The settings are in force for this run, and the
  // warning tells the user that they will not last.
  ASSERT_EQ(status, 200);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["port"], 8765);
  const std::string warning = doc["warning"].get<std::string>();
  EXPECT_TRUE(warning.starts_with("Applied, but not saved to config.json: ")) << warning;
  // Longer than the prefix alone, so some reason follows. Its words come from the system and are
  // not compared.
  EXPECT_GT(warning.size(), std::string("Applied, but not saved to config.json: ").size());
  EXPECT_EQ(app->conf().PausedTimeout, 60);
  const std::string logged = log.all();
  EXPECT_NE(logged.find(" Settings could not be saved: "), std::string::npos) << logged;
  // The log must not claim success next to the failure.
  EXPECT_EQ(logged.find("Settings saved"), std::string::npos);
}

TEST_F(SettingsTest, SuccessfulSaveIsLogged) {
  make();
  LogCapture log;
  // An empty object changes nothing, but it is still accepted, saved and logged.
  EXPECT_EQ(post("{}").first, 200);
  EXPECT_NE(log.all().find(" Settings saved\n"), std::string::npos) << log.all();
}

// Eight threads post ten times each. Every body carries a number and a zone made from the same
// pair, so a mixture of two requests can be recognised.
TEST_F(SettingsTest, OverlappingPostsLeaveOneWholeDocument) {
  make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The thread's number is copied, since the loop changes it while the threads run.
    threads.emplace_back([this, i] {
      for (int j = 0; j < 10; ++j) {
        // Thread 3 on its post 7 sends 307 and "zone-3-7". With fewer than 100 posts per thread,
        // the number leads back to one pair.
        std::string zone = "zone-" + std::to_string(i) + "-" + std::to_string(j);
        postSettings(*app, request(R"({"paused_timeout":)" + std::to_string(i * 100 + j) + R"(,"roon":{"zone":")" +
                                  zone + R"("}})"));
      }
    });
  }
  // All posts must have ended before the file and the settings are read, or a save could fall
  // between the two.
  for (auto& t : threads) t.join();

  // The file and the running settings come from the same, last, request.
  json f = file();
  Config c = app->conf();
  EXPECT_EQ(f["paused_timeout"], c.PausedTimeout);
  const int64_t n = c.PausedTimeout;
  // Takes the pair out of the number again: 307 gives 3 and 7. A zone from another request would
  // not match.
  EXPECT_EQ(f["roon"]["zone"], "zone-" + std::to_string(n / 100) + "-" + std::to_string(n % 100));
  EXPECT_EQ(roonSettings(c).Zone, f["roon"]["zone"]);
}

// --- copySetting -----------------------------------------------------------

TEST(CopySetting, CopiesExactlyTheFieldOfItsKey) {
  // Values are chosen to differ from the defaults, such as port 1 against 8765, so that a copied
  // field can be told from an untouched one.
  Config source = defaultConfig();
  source.Port = 1;
  source.PausedTimeout = 2;
  source.PreferredSource = "plex";
  source.Bonjour = false;
  fixtures::setRoon(source, {false, "core", "zone"});
  fixtures::setPlex(source, {true, "server", "token", "player"});
  source.ConfigVersion = 9;
  source.dataDir = "elsewhere";

  const Config defaults = defaultConfig();
  // Tries every key on a fresh target and then looks at all the keys, which catches a copy that
  // touches a neighbour as well as one that does nothing.
  for (auto key : kSettingKeys) {
    Config target = defaultConfig();
    copySetting(target, key, source);
    for (auto other : kSettingKeys) {
      EXPECT_EQ(field(target, other), field(other == key ? source : defaults, other)) << key << " / " << other;
    }
    // The version and the data folder are set in source but are not settings, so no key may bring
    // them along.
    EXPECT_EQ(target.ConfigVersion, 2);
    EXPECT_EQ(target.dataDir, "");
  }
  Config target = defaultConfig();
  // None of the three is a key: a section's name, the version and a key in capitals. Keys match
  // exactly, unlike the members of a posted body, and an unknown one leaves the target as it was.
  copySetting(target, "plex", source);
  copySetting(target, "config_version", source);
  copySetting(target, "PORT", source);
  EXPECT_EQ(snapshot(target), snapshot(defaults));
  EXPECT_EQ(target.ConfigVersion, 2);
}

}  // namespace
}  // namespace vantro
