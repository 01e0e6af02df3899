#pragma once
// SOOD discovery of Roon Cores.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "platform/host.h"

namespace vantro {

// One Core that answered.
struct soodCore {
  std::string UniqueID;
  std::string Host;
  std::string Name;
  int Port = 0;
};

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
