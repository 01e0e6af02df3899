#pragma once
// Setting a source's settings whole in a test's Config.
#include <array>
#include <string_view>

#include "core/config.h"
#include "sources/plex/plex_settings.h"
#include "sources/roon/roon_settings.h"
#include "sources/source_list.h"

namespace vantro {

// The setting keys in the order every consumer walks them: the catalogue of
// the program's sources must give exactly these.
inline constexpr std::array<std::string_view, 13> kSettingKeys = {
    "port",        "paused_timeout", "preferred_source", "bonjour",     "roon.enabled",
    "roon.core",   "roon.zone",      "plex.enabled",     "plex.server", "plex.token",
    "plex.player", "mpd.server",     "mpd.password"};

}  // namespace vantro

namespace vantro::fixtures {

inline void setRoon(Config& c, const RoonSettings& r) {
  c.set("roon.enabled", r.Enabled);
  c.set("roon.core", r.Core);
  c.set("roon.zone", r.Zone);
}

inline void setPlex(Config& c, const PlexSettings& p) {
  c.set("plex.enabled", p.Enabled);
  c.set("plex.server", p.Server);
  c.set("plex.token", p.Token);
  c.set("plex.player", p.Player);
}

}  // namespace vantro::fixtures
