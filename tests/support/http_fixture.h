/*
 * The constructor binds a listening socket, starts the accept thread, and that thread hands each
 * accepted connection to a new thread running serve. serve reads up to the blank line, parses the
 * request line and headers, appends the request to seen_, and only then calls the handler and
 * writes its answer. mu_ guards conns_ and seen_, which these threads share with the test, while
 * stop_ ends the accept loop and cuts a delayed answer short. Handlers can run on several threads
 * at once, so state they capture needs its own guard.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of code that fetches over
// HTTP: one thread per connection, one request per connection, answers made
// by a handler the test supplies. Records every request it saw.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testhttp {

struct Request {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
};

class Server {
 public:
  using Handler = std::function<Response(const Request&)>;

  explicit Server(Handler h) : handler_(std::move(h)) {
    // Port 0 lets the system pick a free port; the number is known only after bind, so port_ is
    // read back below.
    const tcp::endpoint at(boost::asio::ip::address_v4::loopback(), 0);
    listener_.open(at.protocol());
    listener_.set_option(tcp::acceptor::reuse_address(true));
    listener_.bind(at);
    listener_.listen(64);
    // Polled, so that the destructor can end the loop without a wake-up call.
    listener_.non_blocking(true);
    port_ = listener_.local_endpoint().port();
    // Started in the body, once all members are built: acceptor_ is declared before mu_, conns_
    // and seen_, which the loop uses.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Server() {
    stop_ = true;
    // Joined before conns_ is taken, so no connection thread can be added after the swap.
    acceptor_.join();
    boost::system::error_code ignored;
    listener_.close(ignored);
    std::vector<std::thread> ts;
    {
      // The threads are joined outside the lock, because serve takes mu_ to record its request and
      // would otherwise deadlock with the join.
      std::lock_guard l(mu_);
      ts.swap(conns_);
    }
    for (auto& t : ts) t.join();
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t count() const {
    std::lock_guard l(mu_);
    return seen_.size();
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void acceptLoop() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket c(io_);
      listener_.accept(c, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      c.non_blocking(false, ec);
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c = std::move(c)]() mutable { serve(c); });
    }
  }

  void serve(tcp::socket& c) {
    std::string in;
    char buf[4096];
    size_t end;
    // The blank line may arrive split over two reads, so the search covers all bytes so far.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      boost::system::error_code ec;
      size_t n = c.read_some(boost::asio::buffer(buf), ec);
      if (ec) return;
      in.append(buf, n);
    }
    Request r;
    size_t lineEnd = in.find("\r\n");
    std::string first = in.substr(0, lineEnd);
    // For "GET /now HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from 4.
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = lineEnd + 2;
    while (pos < end) {
      size_t e = in.find("\r\n", pos);
      std::string line = in.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon);
      for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers[k] = v == std::string::npos ? "" : line.substr(v);
    }
    {
      std::lock_guard l(mu_);
      // Recorded before the handler runs, so requests() already shows a request whose answer is
      // still delayed.
      seen_.push_back(r);
    }
    Response resp = handler_(r);
    // Sleep in small steps so that a stopping server does not wait long.
    for (auto left = resp.delay; left.count() > 0 && !stop_; left -= std::chrono::milliseconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\nContent-Type: " + resp.contentType +
                      "\r\nContent-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      resp.body;
    boost::system::error_code ignored;
    boost::asio::write(c, boost::asio::buffer(out), ignored);
    c.shutdown(tcp::socket::shutdown_both, ignored);
  }

  Handler handler_;
  boost::asio::io_context io_;
  tcp::acceptor listener_{io_};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<Request> seen_;
};

}  // namespace testhttp
