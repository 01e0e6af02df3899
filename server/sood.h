#pragma once
// SOOD discovery of Roon Cores and the machine's LAN interfaces.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

struct ifaddrs;

namespace vantro {

// One IPv4 address of a usable network interface.
struct lanIface {
  unsigned index = 0;  // the interface, as the system reports it
  std::string name;
  unsigned flags = 0;
  boost::asio::ip::address_v4 addr;
  std::optional<boost::asio::ip::address_v4> broadcast;  // the subnet's directed broadcast
};

// One Core that answered.
struct soodCore {
  std::string UniqueID;
  std::string Host;
  std::string Name;
  int Port = 0;
};

// Every IPv4 address of an interface that is up and not loopback, in the
// order in which the system lists interfaces and addresses.
std::vector<lanIface> lanInterfaces();

// The same selection over a given interface table (a getifaddrs list, or a
// hand-made one in tests); entries keep the table's order.
std::vector<lanIface> lanInterfacesFrom(const ::ifaddrs* list);

// A fresh 100-byte query (a new random _tid each call).
std::string soodQuery();

// The Core described by a reply datagram, or nothing when it is not a valid reply.
// sender is the datagram's source address; local holds this machine's addresses.
std::optional<soodCore> soodParse(std::string_view datagram, const std::string& sender,
                                  const std::set<std::string>& local);

// One discovery pass on every LAN interface; at most one entry per UniqueID.
// Completes after about `listen`, at once with nothing when no socket opened.
// Runs on the caller's executor (its own strand inside); a cancelled or
// abandoned pass closes its sockets.
boost::asio::awaitable<std::vector<soodCore>> soodDiscover(std::chrono::milliseconds listen);

}  // namespace vantro
