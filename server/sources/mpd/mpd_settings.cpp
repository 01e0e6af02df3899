#include "sources/mpd/mpd_settings.h"

#include "util/text.h"

namespace vantro {
namespace {

const char* const kBadServer = "MPD server: give an address like 192.168.1.20, 192.168.1.20:6600 or /run/mpd/socket";

std::string checkServer(std::string& value) {
  value = std::string(trimPastedSpace(value));
  if (value.empty()) return {};
  return parseMpdAddress(value).error;
}

std::string checkPassword(std::string& value) {
  value = std::string(trimPastedSpace(value));
  // The protocol's line ends where a line break is: such a password could
  // only ever be refused, and would end the command early.
  if (value.find_first_of("\r\n") != std::string::npos) return "MPD password: a password can't hold a line break";
  return {};
}

constexpr SettingDef kMpdSettings[] = {
    {kMpdServerKey, "mpd-server", "VANTRO_MPD_SERVER",
     "MPD server to follow: host, host:port (default port 6600) or a unix socket's path; empty = off", "", false,
     checkServer},
    {kMpdPasswordKey, "mpd-password", "VANTRO_MPD_PASSWORD", "MPD password, when the server asks for one", "", true,
     checkPassword},
};

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

void registerMpdSettings() { registerSettings("mpd", kMpdSettings, std::size(kMpdSettings)); }

std::string MpdAddress::text() const {
  if (local) return host;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

MpdAddress parseMpdAddress(std::string_view server) {
  MpdAddress a;
  auto bad = [] {
    MpdAddress b;
    b.error = kBadServer;
    return b;
  };
  server = trimSpace(server);
  if (server.starts_with('/')) {
    a.host = std::string(server);
    a.local = true;
    return a;
  }
  std::string_view host = server, port;
  if (server.starts_with('[')) {
    const auto close = server.find(']');
    if (close == std::string_view::npos) return bad();
    host = server.substr(1, close - 1);
    std::string_view rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return bad();
      port = rest.substr(1);
      if (port.empty()) return bad();
    }
    for (char c : host)
      if (!hostChar(c) && c != ':') return bad();
  } else {
    if (const auto colon = server.find(':'); colon != std::string_view::npos) {
      host = server.substr(0, colon);
      port = server.substr(colon + 1);
      if (port.empty()) return bad();
    }
    for (char c : host)
      if (!hostChar(c)) return bad();
  }
  if (host.empty()) return bad();
  if (!port.empty()) {
    const auto n = parseDecimal(port);
    if (!n || *n < 1 || *n > 65535 || port[0] == '+' || port[0] == '-') return bad();
    a.port = static_cast<uint16_t>(*n);
  }
  a.host = std::string(host);
  return a;
}

}  // namespace vantro
