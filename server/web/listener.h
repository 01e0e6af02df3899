#pragma once
// The server's presence on the network: the HTTP listener that hands every
// request to the routes, and the LAN announcement.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/config.h"
#include "web/http.h"
#include "web/request_reader.h"

namespace vantro {

class Routes;
class Runtime;
class MdnsAnnouncement;

class Runner {
 public:
  // Serves routes on the runtime's I/O threads.
  Runner(Routes& routes, Runtime& rt);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Opens the port on all local addresses and serves it. The previous server
  // keeps answering for 1 s and is then shut down gracefully within 3 s.
  // Returns the error of opening the port, empty on success.
  std::string Listen(int64_t port);
  // Withdraws the current announcement and, when on, announces port anew.
  // The registration may take seconds and is made without the lock held;
  // when calls overlap, the last one's announcement is the one kept.
  void SetBonjour(bool on, int64_t port);
  // The settings hook: follows a change of port or announcement.
  std::string change(const Config& before, const Config& after);
  // Withdraws the announcement and closes the current server at once.
  void Stop();

  struct Server;

 private:
  Routes& routes_;
  Runtime& rt_;
  mutable std::mutex mu;
  std::shared_ptr<Server> srv;
  std::unique_ptr<MdnsAnnouncement> bonjour;
  uint64_t bonjourCalls = 0;  // SetBonjour calls so far: a slow one that was overtaken drops its announcement
};

// The announcement's instance name for a host name: its first label, or
// "Vantro" for an empty name.
std::string instanceName(const std::string& hostname);

}  // namespace vantro
