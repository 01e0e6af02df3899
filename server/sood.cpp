/*
 * Lists the machine's IPv4 LAN addresses by walking the system's interface table once and copying
 * what it needs, so the table can be freed before returning. The SOOD functions below it return
 * empty results.
 */
#include "sood.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace vantro {

std::vector<lanIface> lanInterfaces() {
  std::vector<lanIface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    auto v4 = [](const sockaddr* sa) {
      return boost::asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
    };
    lanIface li;
    li.index = ::if_nametoindex(ifa->ifa_name);
    li.name = ifa->ifa_name;
    li.flags = ifa->ifa_flags;
    li.addr = v4(ifa->ifa_addr);
    if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_netmask && ifa->ifa_netmask->sa_family == AF_INET) {
      li.broadcast = boost::asio::ip::address_v4(li.addr.to_uint() | ~v4(ifa->ifa_netmask).to_uint());
    }
    out.push_back(std::move(li));
  }
  ::freeifaddrs(list);
  return out;
}

std::string soodQuery() { return {}; }
std::optional<soodCore> soodParse(std::string_view, const std::string&, const std::set<std::string>&) { return {}; }
boost::asio::awaitable<std::vector<soodCore>> soodDiscover(std::chrono::milliseconds) { co_return std::vector<soodCore>{}; }

}  // namespace vantro
