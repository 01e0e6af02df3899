// Host facts that every system answers the same way.
#include "platform/host.h"

#include <boost/asio/io_context.hpp>

namespace vantro {

namespace asio = boost::asio;

std::string localIP() {
  boost::system::error_code ec;
  asio::io_context io;
  asio::ip::udp::socket sock(io);
  sock.open(asio::ip::udp::v4(), ec);
  if (!ec) {
    // Connecting a datagram socket sends nothing; it only picks the route.
    sock.connect({asio::ip::make_address_v4("192.0.2.1"), 9}, ec);
    if (!ec) {
      auto addr = sock.local_endpoint(ec).address();
      if (!ec && !addr.is_loopback() && !addr.is_unspecified()) return addr.to_string();
    }
  }
  for (const auto& li : lanInterfaces()) {
    if ((li.addr.to_uint() & 0xFFFF0000u) == 0xA9FE0000u) continue;  // 169.254.0.0/16
    return li.addr.to_string();
  }
  return "localhost";
}

std::string baseURL(int64_t port) { return "http://" + localIP() + ":" + std::to_string(port); }

}  // namespace vantro
