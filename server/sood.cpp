#include "sood.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace vantro {

std::vector<LanInterface> lanInterfaces() {
  std::vector<LanInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    auto v4 = [](const sockaddr* sa) {
      return boost::asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
    };
    LanInterface li;
    li.name = ifa->ifa_name;
    li.index = ::if_nametoindex(ifa->ifa_name);
    li.address = v4(ifa->ifa_addr);
    if (ifa->ifa_netmask) li.netmask = v4(ifa->ifa_netmask);
    if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr) {
      li.hasBroadcast = true;
      li.broadcast = v4(ifa->ifa_broadaddr);
    }
    out.push_back(std::move(li));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace vantro
