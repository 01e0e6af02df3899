/*
 * Fails each announce() call with a fixed error text, ignoring the service.
 */
#include "platform/mdns.h"

namespace vantro {

std::unique_ptr<MdnsAnnouncement> announce(const MdnsService&, std::string& error) {
  error = "no announcer in this build";
  return nullptr;
}

}  // namespace vantro
