#pragma once
// The server's presence on the network: the HTTP listener that hands every
// request to the App, and the LAN announcement.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "config.h"
#include "http.h"

namespace vantro {

class App;
class Runtime;
class MdnsAnnouncement;

// What one request may bring. The head (request line and fields) is counted
// as a whole, however it arrives; a body is kept only where a route reads
// one, and any other body is allowed a few bytes.
inline constexpr size_t kMaxRequestHead = 64 * 1024;
inline constexpr size_t kMaxRequestFields = 100;
inline constexpr size_t kMaxSettingsBody = 64 * 1024;
inline constexpr size_t kMaxOtherBody = 4 * 1024;

// Reads one request from bytes as they arrive and holds it to the limits
// above. Trailer fields are refused, and so is a transfer coding list that
// does not end in chunked: the end of such a body cannot be told.
class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes what it can from the front of data, all bytes received and not yet
  // used, and returns how many it used. What follows the request is left for
  // the next one. Call again with more bytes while neither done nor refused.
  size_t feed(std::string_view data);
  bool done() const noexcept;
  // The status that refuses the request (400, 413, 431 or 501), 0 while none.
  int refusal() const noexcept;

  // The request, once done.
  HttpRequest& request() noexcept;
  unsigned version() const noexcept;  // 10 or 11; 11 before the request line
  bool keepAlive() const noexcept;
  bool isHead() const noexcept;
  // The method and path (no query) of the request, cut short, for a log line.
  std::string logName() const;

 private:
  struct Parser;
  std::unique_ptr<Parser> p_;
};

class Runner {
 public:
  Runner(App& app, Runtime& rt);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The port the current server listens on; 0 before the first Listen.
  int64_t Port() const;
  // Opens the port on all local addresses and serves it. The previous server
  // keeps answering for 1 s and is then shut down gracefully within 3 s.
  // Returns the error of opening the port, empty on success.
  std::string Listen(int64_t port);
  // Withdraws the current announcement and, when on, announces port anew.
  void SetBonjour(bool on, int64_t port);
  // The settings hook: follows a change of port or announcement.
  std::string change(const Config& before, const Config& after);
  // Withdraws the announcement and closes the current server at once.
  void Stop();

  struct Server;

 private:
  App& app_;
  Runtime& rt_;
  mutable std::mutex mu;
  int64_t port = 0;
  std::shared_ptr<Server> srv;
  std::unique_ptr<MdnsAnnouncement> bonjour;
};

// This machine's LAN address (found without sending a packet), else the first
// LAN interface address that is not link-local, else "localhost".
std::string localIP();

// The announcement's instance name for a host name: its first label, or
// "Vantro" for an empty name.
std::string instanceName(const std::string& hostname);

}  // namespace vantro
