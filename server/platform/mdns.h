#pragma once
// A multicast DNS service announcement (DNS-SD). On Linux through the
// system's avahi-daemon when one answers on D-Bus, else through an avahi-core
// stack inside the process; on Windows through the system's DNS-SD service.
// Destroying the announcement withdraws it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantro {

class MdnsAnnouncement {
 public:
  virtual ~MdnsAnnouncement() = default;
};

struct MdnsService {
  std::string instance;  // e.g. the host name's first label
  std::string type;      // "_vantro._tcp"
  std::string domain;    // "local."
  uint16_t port = 0;
  std::vector<std::string> txt;  // in order
};

// Registers the service on all interfaces. On failure returns nullptr and sets error.
std::unique_ptr<MdnsAnnouncement> announce(const MdnsService& service, std::string& error);

}  // namespace vantro
