#pragma once
// The MPD source's settings, declared as data: the server it follows and the
// password it sends. The source is on when a server is set.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"

namespace vantro {

inline constexpr std::string_view kMpdServerKey = "mpd.server";
inline constexpr std::string_view kMpdPasswordKey = "mpd.password";

// Declares the settings above (idempotent). Before loadConfig.
void registerMpdSettings();

// Where MPD listens, from the server setting: "HOST", "HOST:PORT",
// "[V6]:PORT" or a unix socket's path (a text starting with "/").
struct MpdAddress {
  std::string host;       // the host name or address, or the socket's path
  uint16_t port = 6600;   // unused for a socket
  bool local = false;     // a unix socket
  std::string error;      // why the text names no server; empty when it does

  // The address as people write it: "host:port", "[v6]:port" or the path.
  std::string text() const;
};
MpdAddress parseMpdAddress(std::string_view server);

}  // namespace vantro
