#pragma once
// The two avahi announcers behind announce(): one that asks the system's
// avahi-daemon over D-Bus, and one that runs avahi's mDNS stack inside this
// process. Internal to platform/mdns*.cpp and their tests.
#include <memory>
#include <string>
#include <vector>

#include <avahi-common/strlst.h>

#include "platform/mdns.h"

namespace vantro::avahi {

struct StringListFree {
  void operator()(AvahiStringList* l) const noexcept { avahi_string_list_free(l); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListFree>;

// Why avahi would refuse to announce this service, or "" when it is fine.
// Checked up front because the in-process stack registers later, on its own thread.
std::string checkService(const MdnsService& service);

// The TXT strings as an avahi list that goes on the wire in the given order.
StringList txtList(const std::vector<std::string>& txt);

// Announces through the system's daemon. When no daemon answers on D-Bus it
// returns nullptr with noDaemon set; any other failure sets error.
std::unique_ptr<MdnsAnnouncement> announceViaDaemon(const MdnsService& service, std::string& error, bool& noDaemon);

// Announces through an mDNS stack of our own on all interfaces.
std::unique_ptr<MdnsAnnouncement> announceEmbedded(const MdnsService& service, std::string& error);

// How many alternative names are tried before a name collision counts as a failure.
inline constexpr int kMaxRenames = 50;

}  // namespace vantro::avahi
