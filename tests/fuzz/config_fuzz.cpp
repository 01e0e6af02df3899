// Feeds arbitrary bytes to the config.json decoder that start-up uses, and
// checks that whatever it accepts is written back as a file that decodes to
// the same settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "sources/plex/plex_settings.h"
#include "sources/roon/roon_settings.h"
#include "sources/source_list.h"

namespace {

bool sameSettings(const vantro::Config& a, const vantro::Config& b) {
  return a.ConfigVersion == b.ConfigVersion && a.Port == b.Port && a.PausedTimeout == b.PausedTimeout &&
         a.PreferredSource == b.PreferredSource && a.Bonjour == b.Bonjour && vantro::roonSettings(a) == vantro::roonSettings(b) && vantro::plexSettings(a) == vantro::plexSettings(b);
}

// A decoding error ends start-up with its text on screen: short, one line,
// and never a piece of the file (which may hold the Plex token).
bool plainMessage(std::string_view m) {
  if (m.empty() || m.size() > 200) return false;
  for (char c : m)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // As start-up reads it: over the defaults, with a missing version counting as 0.
  vantro::Config cfg = vantro::defaultConfig();
  cfg.ConfigVersion = 0;
  const std::string err = vantro::decodeConfig(in, cfg);
  if (!err.empty()) {
    if (!plainMessage(err)) __builtin_trap();
    return 0;
  }

  // Written back (as saveConfig does) and read again, it gives the same settings.
  const std::string file = vantro::configJSON(cfg);
  if (file.empty() || file.back() != '\n') __builtin_trap();
  vantro::Config again = vantro::defaultConfig();
  again.ConfigVersion = 0;
  if (!vantro::decodeConfig(file, again).empty()) __builtin_trap();
  vantro::Config expect = cfg;
  expect.ConfigVersion = 2;
  if (!sameSettings(again, expect)) __builtin_trap();
  // And the file is stable from then on.
  if (vantro::configJSON(again) != file) __builtin_trap();

  // The copy the settings document shows never carries the token.
  const std::string shown = vantro::configJSON(cfg, true);
  vantro::Config hidden = vantro::defaultConfig();
  if (!vantro::decodeConfig(shown, hidden).empty() || !vantro::plexSettings(hidden).Token.empty()) __builtin_trap();
  return 0;
}
