/*
 * Declares the MPD server and password settings, reads them out of a Config, and turns the server
 * text into an address. parseMpdAddress is the one place that decides what a server text means:
 * the setting's check passes on its error, and sameServer compares its results. The password entry
 * is tied to the server entry through sameServer, so a change to the parser also changes which
 * texts count as the same server.
 */
#include "sources/mpd/mpd_settings.h"

#include "util/text.h"

namespace vantro {
namespace {

const char* const kBadServer = "MPD server: give an address like 192.168.1.20, 192.168.1.20:6600 or /run/mpd/socket";
const char* const kPasswordFixedForServer =
    "the MPD password is set by an option or VANTRO_MPD_PASSWORD; set the MPD server the same way to change it";

std::string serverCheck(const SettingValue& v, const SettingTables&) {
  const std::string server = settingText(v);
  // The parser refuses an empty text, but here empty is a valid choice that turns the source off,
  // so it must return before parsing.
  if (server.empty()) return {};
  return parseMpdAddress(server).error;
}

// The protocol's line ends where a line break is: such a password could
// only ever be refused, and would end the command early.
std::string passwordCheck(const SettingValue& v, const SettingTables&) {
  if (settingText(v).find_first_of("\r\n") != std::string::npos)
    return "MPD password: a password can't hold a line break";
  return {};
}

// Two server texts name the same daemon when they parse to the same place;
// texts that name none are the same only when equal.
bool sameServer(std::string_view a, std::string_view b) {
  const MpdAddress x = parseMpdAddress(a), y = parseMpdAddress(b);
  if (!x.error.empty() || !y.error.empty()) return trimSpace(a) == trimSpace(b);
  // The default port is filled in by then, so "box" and "BOX:6600" are the same server. Sockets
  // skip the port comparison.
  return x.local == y.local && lowerASCII(x.host) == lowerASCII(y.host) && (x.local || x.port == y.port);
}

SettingsTable makeTable() {
  SettingsTable t;
  t.section = "mpd";
  t.label = "MPD";
  t.statusErrors = true;
  t.settings = {
      SettingDef::text("mpd.server", "")
          .fromOption("mpd-server",
                      "MPD to follow: host, host:port (default port 6600) or a unix socket's path; empty = off")
          .fromEnv("VANTRO_MPD_SERVER")
          .tidiedBy(tidyText)
          .checks(serverCheck)
          .shows("MPD server", "`host`, `host:port` (port 6600 when not given) or a socket's path. Empty: MPD is off.",
                 "192.168.1.20:6600"),
      SettingDef::text("mpd.password", "")
          .fromOption("mpd-password", "MPD password, when the server asks for one")
          .fromEnv("VANTRO_MPD_PASSWORD")
          .tidiedBy(tidyText)
          .checks(passwordCheck)
          .as(SettingControl::Secret)
          .shows("Password (optional)", "Only when the daemon's `password` setting asks for one.",
                 "Leave empty when MPD asks for none")
          .belongsTo("mpd.server", sameServer, kPasswordFixedForServer),
  };
  return t;
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

const SettingsTable& mpdSettingsTable() {
  static const SettingsTable table = makeTable();
  return table;
}

MpdSettings mpdSettings(const Config& cfg) {
  const SettingsTable& t = mpdSettingsTable();
  // The keys must match those in makeTable, and the order must match the members of MpdSettings.
  return {settingText(settingIn(cfg, t, "mpd.server")), settingText(settingIn(cfg, t, "mpd.password"))};
}

std::string MpdAddress::text() const {
  if (local) return host;
  // Only the bracketed form lets a colon into the host, so the brackets go back on: "::1" becomes
  // "[::1]:6600", which parses again.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

MpdAddress parseMpdAddress(std::string_view server) {
  MpdAddress a;
  // Starts from a fresh value, so a refused text never returns a half-filled address.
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
    // For "[::1]:6601", close is 4, the host is "::1" and the rest is ":6601".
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
    // Splits at the first colon, so an unbracketed "::1" leaves the host empty and is refused
    // below.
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
    // The range is checked before the cast to 16 bits, where 65537 would wrap to 1. A leading sign
    // is refused too, so "+6600" is no port.
    if (!n || *n < 1 || *n > 65535 || port[0] == '+' || port[0] == '-') return bad();
    a.port = static_cast<uint16_t>(*n);
  }
  a.host = std::string(host);
  return a;
}

}  // namespace vantro
