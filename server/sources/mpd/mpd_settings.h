#pragma once
// The MPD source's settings: its table (see core/settings.h), the view the
// source reads them through, and the address the server setting names.
// The source is on when a server is set.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/settings.h"

namespace vantro {

// mpd.server, mpd.password (a secret bound to the server).
const SettingsTable& mpdSettingsTable();

// The MPD settings of cfg.
struct MpdSettings {
  std::string Server;    // empty: the source is off
  std::string Password;  // empty: none is sent
  bool operator==(const MpdSettings&) const = default;
};
MpdSettings mpdSettings(const Config& cfg);

// Where MPD listens, from the server setting: "HOST", "HOST:PORT",
// "[V6]:PORT" or a unix socket's path (a text starting with "/").
struct MpdAddress {
  std::string host;      // the host name or address, or the socket's path
  uint16_t port = 6600;  // unused for a socket
  bool local = false;    // a unix socket
  std::string error;     // why the text names no server; empty when it does

  // The address as people write it: "host:port", "[v6]:port" or the path.
  std::string text() const;
};
MpdAddress parseMpdAddress(std::string_view server);

}  // namespace vantro
