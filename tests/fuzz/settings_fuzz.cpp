// Feeds arbitrary bytes as the body of a settings post to the real request
// handling of two apps (one with nothing locked, one with some settings
// locked). Their settings hook records what would be applied and refuses it,
// so nothing is applied or saved, no source starts and the disk is not
// touched; the recorded settings are then checked.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "sources/plex/plex_settings.h"
#include "sources/roon/roon_settings.h"
#include "sources/source_list.h"
#include "web/http.h"
#include "platform/log.h"
#include "core/runtime.h"
#include "web/settings_api.h"
#include "core/app.h"
#include "sources/source_list.h"

namespace {

using vantro::Config;

constexpr std::string_view kToken = "Tk9xq7ZpL2";
constexpr std::string_view kRefused = "fuzz: not applied";

struct Fixture {
  Config cur = vantro::defaultConfig();
  std::unique_ptr<vantro::App> app;
  std::optional<Config> next;  // what the last post would have applied
};

Config current(std::set<std::string> locked) {
  Config c = vantro::defaultConfig();
  c.dataDir = "/nonexistent-vantro-fuzz";
  c.Port = 8765;
  c.PausedTimeout = 120;
  c.PreferredSource = "roon";
  c.set("roon.enabled", false);  // a post never gets this far, but nothing may look for a Core
  c.set("roon.core", "192.168.1.5:9330");
  c.set("plex.enabled", true);
  c.set("plex.server", "http://192.168.1.20:32400/");
  c.set("plex.token", std::string(kToken));
  c.set("plex.player", "Living Room");
  c.locked = std::make_shared<const std::set<std::string>>(std::move(locked));
  return c;
}

Fixture& fixture(int which) {
  static vantro::Runtime rt{0, 1};
  static Fixture f[2];
  static bool made = false;
  if (!made) {
    made = true;
    vantro::setLogSinkForTest([](std::string_view) {});
    f[0].cur = current({});
    f[1].cur = current({"plex.token", "port", "preferred_source", "roon.enabled", "roon.zone"});
    for (auto& x : f) {
      x.app = std::make_unique<vantro::App>(x.cur, rt, vantro::makeSources(x.cur, rt));
      x.app->setHook([&x](const Config&, const Config& after) {
        x.next = after;
        return std::string(kRefused);
      });
    }
  }
  return f[which];
}

bool sameSettings(const Config& a, const Config& b) {
  return a.Port == b.Port && a.PausedTimeout == b.PausedTimeout && a.PreferredSource == b.PreferredSource &&
         a.Bonjour == b.Bonjour && vantro::roonSettings(a) == vantro::roonSettings(b) && vantro::plexSettings(a) == vantro::plexSettings(b);
}

bool sameField(const Config& a, const Config& b, std::string_view key) {
  Config x = a;
  vantro::copySetting(x, key, b);
  return sameSettings(x, a);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void check(Fixture& f, std::string_view body) {
  vantro::HttpRequest req;
  req.method = "POST";
  req.target = "/settings";
  req.peer = "127.0.0.1";
  req.headers = {{"Host", "127.0.0.1:8765"}, {"Content-Type", "application/json"}};
  req.body = std::string(body);
  f.next.reset();
  const auto [status, text] = vantro::postSettings(*f.app, req);

  // Every answer is a JSON refusal that never shows the stored token.
  const auto answer = nlohmann::json::parse(text, nullptr, false);
  if (status != 400 || !answer.is_object() || answer.value("ok", true) || !answer["error"].is_string())
    __builtin_trap();
  if (text.find(kToken) != std::string::npos) __builtin_trap();
  const std::string error = answer["error"];

  // The body as the handler decodes it (at most 64 KiB of it).
  Config posted = f.cur;
  posted.set("plex.token", std::string());
  const bool decoded = vantro::decodeConfig(body.substr(0, 65536), posted).empty();
  if (!decoded) {
    if (!error.starts_with("bad settings: ") || f.next) __builtin_trap();
    return;
  }
  if (error.starts_with("bad settings: ")) __builtin_trap();
  if (!f.next) return;  // refused by validation
  if (error != kRefused) __builtin_trap();
  const Config& next = *f.next;

  // What would be applied is valid and already in normal form.
  Config again = next;
  if (!vantro::validateSettings(again).empty() || !sameSettings(again, next)) __builtin_trap();
  // Locked settings are untouched.
  for (const auto* d : vantro::settingTables()->all())
    if (const std::string& key = d->key; f.cur.isLocked(key) && !sameField(next, f.cur, key)) __builtin_trap();
  // An empty posted token keeps the stored one unless the post asks to clear it.
  if (!f.cur.isLocked("plex.token")) {
    if (!vantro::plexSettings(posted).Token.empty()) {
      if (vantro::plexSettings(posted).Token.find(vantro::plexSettings(next).Token) == std::string::npos) __builtin_trap();
    } else if (vantro::plexSettings(next).Token != vantro::plexSettings(f.cur).Token) {
      const std::string lower = lowerASCII(body);
      const bool mayClear = lower.find("plex_token_clear") != std::string::npos || body.find('\\') != std::string::npos;
      if (!mayClear || !vantro::plexSettings(next).Token.empty()) __builtin_trap();
    }
  }
  // What would be saved reads back the same at the next start.
  Config read = vantro::defaultConfig();
  if (!vantro::decodeConfig(vantro::configJSON(next), read).empty() || !sameSettings(read, next)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(fixture(0), body);
  check(fixture(1), body);
  return 0;
}
