#pragma once
// The Plex source's settings: its table (see core/settings.h), the view the
// source reads them through, and the server address they name.
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/settings.h"

namespace vantro {

// plex.enabled, plex.server, plex.token (a secret bound to the server), plex.player.
const SettingsTable& plexSettingsTable();

// The Plex settings of cfg.
struct PlexSettings {
  bool Enabled = false;
  std::string Server;
  std::string Token;
  std::string Player;
  bool operator==(const PlexSettings&) const = default;
};
PlexSettings plexSettings(const Config& cfg);

// The sessions address for a configured server text, or an error text.
struct PlexAddress {
  std::string url;    // e.g. "http://192.168.1.20:32400/status/sessions"
  std::string error;  // "invalid Plex server address", or empty
};
PlexAddress plexSessionsURL(std::string_view server);

// Whether two configured server texts name the same server: the same host
// (letter case aside) and the same port, a missing one counting as its
// default (32400 for http, 443 for https). Texts that form no address are
// the same only when equal but for surrounding blanks. The stored token is
// bound to its server by this.
bool samePlexServer(std::string_view a, std::string_view b);

}  // namespace vantro
