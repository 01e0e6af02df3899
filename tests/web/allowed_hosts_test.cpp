// The guard on settings changes: which Origin and Host headers a post may
// carry, the names a user allows through VANTRO_ALLOWED_HOSTS, and what the
// refusal says.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "sources/source_list.h"
#include "web/http.h"
#include "platform/log.h"
#include "core/runtime.h"
#include "web/settings_api.h"
#include "core/app.h"
#include "support/tempdir.h"
#include "support/settings.h"

namespace vantro {
namespace {

const std::string kRefused = "settings can only be changed from this server's own settings page";

std::string refusedWithHint(const std::string& name) {
  return kRefused + "; to change them through " + name + ", start the server with VANTRO_ALLOWED_HOSTS=" + name;
}

TEST(AllowedHosts, NamesUnderHomeSuffixesAndListedNamesCountAsThisMachine) {
  struct Case {
    const char* host;
    const char* allowed;
    bool own;
  } cases[] = {
      // Names that public DNS cannot point at this machine.
      {"musicpc.local", "", true},
      {"MusicPC.LOCAL:8765", "", true},
      {"musicpc.home.arpa", "", true},
      {"a.b.Home.Arpa:80", "", true},
      {"musicpc.local.", "", true},
      {"home.arpa", "", false},
      {".home.arpa", "", false},
      {"x..local", "", false},
      {"musicpc.home.arpa.evil.example", "", false},
      {"musicpc.localhost.example", "", false},
      // A LAN DNS name or a proxy's name, only when listed.
      {"musicpc.fritz.box", "", false},
      {"musicpc.fritz.box:8765", "musicpc.fritz.box", true},
      {"MUSICPC.Fritz.Box", "musicpc.fritz.box", true},
      {"musicpc.fritz.box", " other.lan , MusicPC.fritz.box:443 ", true},
      {"musicpc.fritz.box.", "musicpc.fritz.box", true},
      {"music.example.net", "musicpc.fritz.box,music.example.net", true},
      {"fritz.box", "musicpc.fritz.box", false},
      {"evil-musicpc.fritz.box", "musicpc.fritz.box", false},
      {"musicpc.fritz.box.evil.example", "musicpc.fritz.box", false},
      {"musicpc.fritz.box", ",,", false},
      {"", ",", false},
      {"evil.example", "evil.example/", false},
      // Header text that is no host name is never taken, listed or not.
      {"bad host", "bad host", false},
      {"evil.example\r\nX: y", "evil.example\r\nX: y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ownHostName(c.host, "studio", c.allowed), c.own) << c.host << " with [" << c.allowed << "]";
  }
}

TEST(AllowedHosts, RefusalsSayHowToAllowTheName) {
  struct Case {
    const char* name;
    const char* origin;  // nullptr: no Origin header at all
    const char* host;
    const char* allowed;
    std::string want;  // empty: taken
  } cases[] = {
      {"LAN DNS name", "http://musicpc.fritz.box:8765", "musicpc.fritz.box:8765", "",
       refusedWithHint("musicpc.fritz.box")},
      {"LAN DNS name listed", "http://musicpc.fritz.box:8765", "musicpc.fritz.box:8765", "musicpc.fritz.box", ""},
      {"mDNS name", "http://musicpc.local:8765", "musicpc.local:8765", "", ""},
      {"home.arpa name", "http://musicpc.home.arpa:8765", "musicpc.home.arpa:8765", "", ""},
      // A proxy that passes its own name as Host and the page's name only in Origin.
      {"proxy with its own Host", "https://music.example.net", "127.0.0.1:8765", "", refusedWithHint("music.example.net")},
      {"proxy with its own Host, listed", "https://music.example.net", "127.0.0.1:8765", "music.example.net", ""},
      {"proxy whose Host is its upstream name", "https://music.example.net", "vantro:8765", "music.example.net",
       refusedWithHint("vantro")},
      {"proxy, both names listed", "https://music.example.net", "vantro:8765", "music.example.net,vantro", ""},
      // What the guard is for stays refused.
      {"cross-site page", "http://evil.example", "127.0.0.1:8765", "musicpc.fritz.box", refusedWithHint("evil.example")},
      {"rebound DNS name", "http://attacker.example:8765", "attacker.example:8765", "musicpc.fritz.box",
       refusedWithHint("attacker.example")},
      {"a listed Host does not let any Origin in", "http://evil.example", "musicpc.fritz.box:8765",
       "musicpc.fritz.box", refusedWithHint("evil.example")},
      // Nothing to allow by name: an address, localhost, a null, empty or malformed Origin.
      {"other port on loopback", "http://127.0.0.1:9999", "127.0.0.1:8765", "", kRefused},
      {"other port on localhost", "http://localhost:9999", "localhost:8765", "", kRefused},
      {"null Origin", "null", "127.0.0.1:8765", "", kRefused},
      {"null Origin on a LAN name", "null", "vantro-box:8765", "", kRefused},
      {"empty Origin", "", "127.0.0.1:8765", "", kRefused},
      {"own address", "http://192.168.1.20:8765", "192.168.1.20:8765", "", ""},
      // No browser sends a POST without Origin: scripts and home-automation
      // systems are taken under any name the network gives the machine.
      {"LAN DNS name without Origin", nullptr, "musicpc.fritz.box:8765", "", ""},
      {"bare LAN name without Origin", nullptr, "vantro-box:8765", "", ""},
      {"no Origin, no Host", nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto origin = c.origin ? std::optional<std::string_view>(c.origin) : std::nullopt;
    EXPECT_EQ(settingsPostRefusal(origin, c.host, "studio.lan", c.allowed), c.want) << c.name;
  }
}

// The guard reads the variable that the server was started with.
class AllowedHostsPost : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSinkForTest([](std::string_view) {});
    Config c = defaultConfig();
    c.set("roon.enabled", false);
    c.dataDir = tmp.str();
    c.locked = std::make_shared<const std::set<std::string>>();
    app = std::make_unique<App>(c, rt, makeSources(c, rt));
  }
  void TearDown() override {
    ::unsetenv("VANTRO_ALLOWED_HOSTS");
    app.reset();
    setLogSinkForTest({});
  }

  std::pair<int, nlohmann::json> post(const std::string& host) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/settings";
    r.peer = "192.168.1.7";
    r.headers = {{"Host", host}, {"Content-Type", "application/json"}, {"Origin", "http://" + host}};
    r.body = R"({"paused_timeout":60})";
    auto [status, body] = postSettings(*app, r);
    return {status, nlohmann::json::parse(body)};
  }

  Runtime rt{1, 1};
  fixtures::TempDir tmp{"vantro-allowed-"};
  std::unique_ptr<App> app;
};

TEST_F(AllowedHostsPost, AListedNameChangesTheSettings) {
  auto [status, doc] = post("musicpc.fritz.box:8765");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(doc["error"], refusedWithHint("musicpc.fritz.box"));
  EXPECT_EQ(app->conf().PausedTimeout, 300);

  ::setenv("VANTRO_ALLOWED_HOSTS", "proxy.example, MusicPC.fritz.box", 1);
  std::tie(status, doc) = post("musicpc.fritz.box:8765");
  EXPECT_EQ(status, 200) << doc;
  EXPECT_EQ(app->conf().PausedTimeout, 60);
}

}  // namespace
}  // namespace vantro
