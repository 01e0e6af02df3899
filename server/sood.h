#pragma once
// SOOD discovery of Roon Cores and the machine's LAN interfaces.
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace vantro {

struct LanInterface {
  std::string name;
  unsigned index = 0;
  boost::asio::ip::address_v4 address;
  boost::asio::ip::address_v4 netmask;
  bool hasBroadcast = false;
  boost::asio::ip::address_v4 broadcast;
};

// Every IPv4 address of an interface that is up and not loopback, in the
// order in which the system lists interfaces and addresses.
std::vector<LanInterface> lanInterfaces();

}  // namespace vantro
