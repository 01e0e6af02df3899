#include "platform/mdns.h"

#include <avahi-common/domain.h>
#include <avahi-common/error.h>

#include "platform/mdns_avahi.h"

namespace vantro {

namespace avahi {

std::string checkService(const MdnsService& s) {
  if (!avahi_is_valid_service_name(s.instance.c_str())) return avahi_strerror(AVAHI_ERR_INVALID_SERVICE_NAME);
  if (!avahi_is_valid_service_type_strict(s.type.c_str())) return avahi_strerror(AVAHI_ERR_INVALID_SERVICE_TYPE);
  if (!avahi_is_valid_domain_name(s.domain.c_str())) return avahi_strerror(AVAHI_ERR_INVALID_DOMAIN_NAME);
  if (s.port == 0) return avahi_strerror(AVAHI_ERR_INVALID_PORT);
  for (const auto& t : s.txt) {
    // A TXT string carries a one-byte length; longer ones would be cut on the wire.
    if (t.empty() || t.size() > 255) return "invalid TXT record \"" + t.substr(0, 40) + "\"";
  }
  return {};
}

StringList txtList(const std::vector<std::string>& txt) {
  // avahi keeps the list newest first and writes it oldest first, so adding
  // in order gives the wire order.
  AvahiStringList* l = nullptr;
  for (const auto& t : txt) {
    l = avahi_string_list_add_arbitrary(l, reinterpret_cast<const uint8_t*>(t.data()), t.size());
  }
  return StringList(l);
}

}  // namespace avahi

std::unique_ptr<MdnsAnnouncement> announce(const MdnsService& service, std::string& error) {
  error.clear();
  if (error = avahi::checkService(service); !error.empty()) return nullptr;
  bool noDaemon = false;
  auto a = avahi::announceViaDaemon(service, error, noDaemon);
  if (a || !noDaemon) return a;
  error.clear();
  return avahi::announceEmbedded(service, error);
}

}  // namespace vantro
