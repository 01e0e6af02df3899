#pragma once
// Facts about the machine and the process: names and addresses, the
// environment and the default data folder, random bytes, start-up set-up and
// the interrupt that stops the program. Linux and Windows each have their file.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace vantro {

// "Windows" or "Linux" ("Docker" inside a container), or VANTRO_PLATFORM when set.
std::string platformName();

// The machine's host name, empty when it cannot be read.
std::string hostName();

// One IPv4 address of a usable network interface.
struct lanIface {
  unsigned index = 0;  // the interface, as the system reports it
  std::string name;
  unsigned flags = 0;
  boost::asio::ip::address_v4 addr;
  std::optional<boost::asio::ip::address_v4> broadcast;  // the subnet's directed broadcast
};

// Every IPv4 address of an interface that is up and not loopback, in the
// order in which the system lists interfaces and addresses.
std::vector<lanIface> lanInterfaces();

// Makes the socket send multicast through iface (by index where the system
// allows, so the interface is right even when its address is shared).
void multicastThrough(boost::asio::ip::udp::socket& sock, const lanIface& iface) noexcept;

// Readies a listening socket before its bind: it may take its port while
// connections of an earlier run linger in TIME_WAIT, and no other socket may
// take the port while it listens.
void claimPort(boost::asio::ip::tcp::acceptor& acc, boost::system::error_code& ec);

// This machine's LAN address (found without sending a packet), else the first
// LAN interface address that is not link-local, else "localhost".
std::string localIP();

// "http://" + localIP() + ":" + port, without a trailing slash.
std::string baseURL(int64_t port);

// Fills p with n bytes from the system's secure generator.
void randomBytes(unsigned char* p, size_t n) noexcept;

// Looks up one environment variable: nullopt when it is not set at all
// (an empty value is present and counts as set).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> processEnv(const std::string& name);

// VANTRO_DATA, else the user's settings folder joined with "Vantro"
// (Linux: XDG_CONFIG_HOME or ~/.config; Windows: APPDATA), else ".".
std::string defaultDataDir(const EnvLookup& env);

// The local time of t.
std::tm localTime(std::time_t t) noexcept;

// Made first thing in main, before any file is opened or thread started:
// standard descriptors held, memory and signal behaviour set, the console
// of a windowed program attached, the descriptor limit raised.
void prepareProcess() noexcept;

// The number of descriptors (files and sockets) the process may hold open.
// prepareProcess raises the soft limit to the hard one first where the system
// has such a pair; where it keeps no per-process count, a large number.
size_t openDescriptorLimit() noexcept;

// Says that the program has stopped its work (the server closed, the LAN
// announcement withdrawn) and is about to exit. On Windows a session's end
// waits for this before it lets the system end the process.
void processStopped() noexcept;

// Runs onInterrupt once, on a thread of its own, when the user interrupts
// the program (Ctrl+C, SIGTERM, the console closed, the session ending,
// on Windows another program's close request).
// Destroying the watch ends it without running onInterrupt.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantro
