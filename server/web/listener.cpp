#include "web/listener.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <array>
#include <atomic>
#include <list>

#include "core/runtime.h"
#include "core/version.h"
#include "platform/host.h"
#include "platform/log.h"
#include "platform/mdns.h"
#include "web/events.h"
#include "util/text.h"
#include "web/routes.h"

namespace vantro {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderTimeout = 10s;
constexpr auto kWriteTimeout = 30s;
constexpr auto kIdleTimeout = 30s;
constexpr auto kSweepPeriod = 500ms;
constexpr auto kLinger = 1s;
// Idle keep-alive connections closed, oldest first, each time an accept
// finds no descriptor left: enough to let the waiting clients in.
constexpr size_t kReclaimBatch = 32;
// Bytes that may wait unread: a whole head and one read more.
constexpr size_t kMaxBuffered = kMaxRequestHead + 8192;
constexpr size_t kMaxDrain = 1 << 20;

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// Writes one answer in a single gathered write. The body is sent from where
// it lies (a constant page, a cached cover, the answer's own string).
asio::awaitable<boost::system::error_code> writeAnswer(tcp::socket& sock, const HttpAnswer& a, bool head,
                                                       unsigned version, bool keepAlive) {
  const std::string_view body = a.bytes();
  const std::string top = responseHead(a, body.size(), version, keepAlive);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(top), asio::buffer(body.data(), head ? 0 : body.size())};
  auto [ec, n] = co_await asio::async_write(sock, bufs, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace

struct Runner::Server : std::enable_shared_from_this<Runner::Server> {
  struct Conn {
    Strand strand;
    tcp::socket sock;
    std::atomic<bool> busy{false};  // a request is being handled or answered
    // Kept alive between requests with nothing of the next one read: the
    // one state in which closing the connection costs its client nothing
    // but a new connection. Whoever clears it first owns the connection.
    std::atomic<bool> idle{false};
    // When the connection is closed unless it makes progress: steady-clock
    // ticks, 0 for never. Arming a timer per read and write costs more than
    // the rest of a request; one sweep per listener checks these instead.
    std::atomic<Clock::rep> deadline{0};
    Conn(Strand s, tcp::socket so) : strand(std::move(s)), sock(std::move(so)) {}
    void expiresAfter(Clock::duration d) noexcept { deadline.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed); }
    void expiresNever() noexcept { deadline.store(0, std::memory_order_relaxed); }
  };

  Routes& routes;
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::mutex connMu;  // guards conns and closing
  std::list<std::shared_ptr<Conn>> conns;
  bool closing = false;

  Server(Routes& r, asio::io_context& ioc, tcp::acceptor acc) : routes(r), io(ioc), acceptor(std::move(acc)) {}

  void start() {
    asio::co_spawn(acceptor.get_executor(), acceptLoop(shared_from_this()), asio::detached);
    asio::co_spawn(io, sweep(weak_from_this()), asio::detached);
  }

  // Closes the connections whose deadline has passed. A connection therefore
  // lives at most one sweep period past its limit.
  static asio::awaitable<void> sweep(std::weak_ptr<Server> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(kSweepPeriod);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto self = weak.lock();
      if (!self) co_return;
      const Clock::rep now = Clock::now().time_since_epoch().count();
      std::lock_guard lock(self->connMu);
      if (self->closing && self->conns.empty()) co_return;
      for (auto& c : self->conns) {
        const Clock::rep d = c->deadline.load(std::memory_order_relaxed);
        if (d == 0 || d > now) continue;
        c->expiresNever();
        closeOnItsStrand(c);
      }
    }
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self) {
    for (;;) {
      auto strand = asio::make_strand(self->io);
      auto [ec, sock] = co_await self->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // Out of descriptors. Connections kept alive for nothing would
          // otherwise hold every one of them until their idle timeout, and
          // nobody new (a display, /health, the settings page) would get in:
          // give some back, as a client must expect of an idle connection.
          // With none to give, breathe, then go on serving the ones we have.
          const size_t freed = self->reclaimIdle(kReclaimBatch);
          asio::steady_timer t(self->acceptor.get_executor(), freed ? 1ms : 50ms);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        logParts("HTTP server:", ec.message());
        co_return;
      }
      sock.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<Conn>(strand, std::move(sock));
      conn->expiresAfter(kHeaderTimeout);
      std::list<std::shared_ptr<Conn>>::iterator it;
      {
        std::lock_guard lock(self->connMu);
        if (self->closing) continue;
        it = self->conns.insert(self->conns.end(), conn);
      }
      asio::co_spawn(strand, serve(self, conn), [self, it](std::exception_ptr) {
        std::lock_guard lock(self->connMu);
        self->conns.erase(it);
      });
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Conn> conn) {
    beast::flat_buffer buffer(kMaxBuffered);
    auto& sock = conn->sock;
    boost::system::error_code ec;
    std::string peer = sock.remote_endpoint(ec).address().to_string();
    std::string current = "a request";  // what a log line may name: method and path

    try {
      bool first = true;
      for (;;) {
        if (!first && buffer.size() == 0) {
          // Idle keep-alive: wait for the next request's first bytes.
          conn->expiresAfter(kIdleTimeout);
          conn->idle = true;
          auto [rec, n] = co_await sock.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
          // Reclaimed while it waited: its close is on the way, and a request
          // that came meanwhile is the client's to send again elsewhere.
          if (!conn->idle.exchange(false) || rec) break;
          buffer.commit(n);
        }
        first = false;
        // The whole request, head and body, has the header limit; a request
        // that came in behind the last one starts its own count here.
        conn->expiresAfter(kHeaderTimeout);

        RequestReader reader;
        bool gone = false;
        for (;;) {
          if (buffer.size() > 0) {
            const auto* data = static_cast<const char*>(buffer.data().data());
            buffer.consume(reader.feed({data, buffer.size()}));
            if (reader.done() || reader.refusal()) break;
          }
          if (buffer.size() >= buffer.max_size()) break;  // cannot happen while the reader counts; refused below
          auto [rec, n] = co_await sock.async_read_some(
              buffer.prepare(std::min<size_t>(4096, buffer.max_size() - buffer.size())), asio::as_tuple(asio::use_awaitable));
          if (rec) {
            gone = true;
            break;
          }
          buffer.commit(n);
        }
        if (gone) break;
        current = reader.logName();
        if (!reader.done()) {
          co_await refuse(*conn, reader.refusal() ? reader.refusal() : 400, reader.version());
          break;
        }

        conn->busy = true;
        conn->expiresNever();
        HttpRequest& req = reader.request();
        req.peer = peer;

        HttpAnswer answer;
        try {
          answer = self->routes.serve(req);
        } catch (const std::exception&) {
          // A fault in one handler must not cost the client its answer or the
          // server its log line. The exception's text is not logged: it may
          // quote the request, and a settings post carries the Plex token.
          logParts("HTTP server:", current + ": internal error");
          answer = HttpAnswer{};
          answer.status = 500;
          answer.fixed = R"({"error":"internal error"})";
        }
        // --- deferred answers (event streams, long polls): the connection is
        // lent to the answer's own code, which may write on its own (then the
        // connection ends) or give an answer to write as usual. While it waits
        // the connection counts as idle, so a graceful shutdown closes it.
        if (answer.deferred) {
          const auto deferred = std::move(answer.deferred);
          conn->busy = false;
          Link link{sock, reader.version(), reader.isHead(),
                    [conn](Clock::duration d) { conn->expiresAfter(d); }, [conn] { conn->expiresNever(); }};
          std::optional<HttpAnswer> later = co_await deferred->run(std::move(link));
          if (!later) break;
          conn->busy = true;
          answer = std::move(*later);
        }
        // --- end of deferred answers
        // A refused client gives its descriptor back rather than idling on it.
        bool keepAlive = reader.keepAlive() && !answer.close;
        {
          std::lock_guard lock(self->connMu);
          if (self->closing) keepAlive = false;
        }
        conn->expiresAfter(kWriteTimeout);
        if (co_await writeAnswer(sock, answer, reader.isHead(), reader.version(), keepAlive)) {
          break;  // the client went away; nothing to tell anyone
        }
        conn->busy = false;
        if (!keepAlive) break;
      }
    } catch (const std::exception&) {
      // No request may take the server down. As above, the text stays out of the log.
      logParts("HTTP server:", current + ": internal error");
    }
    conn->expiresNever();
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
  }

  // Answers a request that is not served and ends the connection so that the
  // client reads the answer: closing with unread bytes would reset the
  // connection and could destroy the answer on its way. So stop sending, and
  // read and drop what still comes for a moment.
  static asio::awaitable<void> refuse(Conn& conn, int status, unsigned version) {
    HttpAnswer a;
    a.status = status;
    switch (status) {
      case 413: a.fixed = R"({"error":"request body too large"})"; break;
      case 431: a.fixed = R"({"error":"request header too large"})"; break;
      case 501: a.fixed = R"({"error":"transfer coding not supported"})"; break;
      default: a.fixed = R"({"error":"bad request"})"; break;
    }
    conn.expiresAfter(kWriteTimeout);
    if (co_await writeAnswer(conn.sock, a, false, version, false)) co_return;
    boost::system::error_code ec;
    conn.sock.shutdown(tcp::socket::shutdown_send, ec);
    conn.expiresAfter(kLinger);
    std::array<char, 4096> scratch;
    for (size_t drained = 0; drained < kMaxDrain;) {
      auto [rec, n] = co_await conn.sock.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      drained += n;
    }
  }

  // Each connection is closed on its own strand, so no socket is touched by two threads.
  static void closeOnItsStrand(const std::shared_ptr<Conn>& c) {
    asio::post(c->strand, [c] {
      boost::system::error_code ec;
      c->sock.close(ec);
    });
  }

  void closeConns(bool idleOnly) {
    std::lock_guard lock(connMu);
    for (auto& c : conns) {
      if (idleOnly && c->busy) continue;
      closeOnItsStrand(c);
    }
  }

  // Closes up to `most` idle keep-alive connections, the longest-open first;
  // returns how many.
  size_t reclaimIdle(size_t most) {
    size_t n = 0;
    std::lock_guard lock(connMu);
    for (auto& c : conns) {
      if (n == most) break;
      if (!c->idle.exchange(false)) continue;
      ++n;
      closeOnItsStrand(c);
    }
    return n;
  }

  void stopAccepting() {
    {
      std::lock_guard lock(connMu);
      closing = true;
    }
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
    });
  }

  // Stops accepting, closes idle connections and lets running requests finish.
  void shutdownGracefully() {
    stopAccepting();
    closeConns(true);
  }

  void closeNow() {
    stopAccepting();
    closeConns(false);
  }
};

Runner::Runner(Routes& routes, Runtime& rt) : routes_(routes), rt_(rt) {}

Runner::~Runner() = default;

std::string Runner::Listen(int64_t newPort) {
  boost::system::error_code ec;
  tcp::acceptor acc(asio::make_strand(rt_.io));
  auto tryOpen = [&](tcp::endpoint ep) {
    ec.clear();
    if (acc.is_open()) acc.close();
    acc.open(ep.protocol(), ec);
    if (ec) return false;
    claimPort(acc, ec);
    if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  const auto p = static_cast<unsigned short>(newPort);
  if (!tryOpen({tcp::v6(), p})) {
    auto v6err = ec;
    if (v6err == asio::error::address_family_not_supported || v6err == boost::system::errc::address_not_available) {
      tryOpen({tcp::v4(), p});
    }
  }
  if (ec) {
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = asciiLower(msg[0]);
    return "listen tcp :" + std::to_string(newPort) + ": bind: " + msg;
  }

  auto server = std::make_shared<Server>(routes_, rt_.io, std::move(acc));
  server->start();

  std::shared_ptr<Server> old;
  {
    std::lock_guard lock(mu);
    old = std::exchange(srv, server);
  }
  if (old) {
    auto timer = std::make_shared<asio::steady_timer>(rt_.io, 1s);
    // Requests still running on the old server end on their own; nothing waits for them.
    timer->async_wait([timer, old](const boost::system::error_code&) { old->shutdownGracefully(); });
  }
  return {};
}

std::string instanceName(const std::string& hostname) {
  std::string name = hostname;
  auto dot = name.find('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "Vantro" : name;
}

void Runner::SetBonjour(bool on, int64_t p) {
  std::unique_ptr<MdnsAnnouncement> old;
  uint64_t call = 0;
  {
    std::lock_guard lock(mu);
    old = std::move(bonjour);
    call = ++bonjourCalls;
  }
  old.reset();
  if (!on) return;

  MdnsService svc;
  svc.instance = instanceName(hostName());
  svc.type = "_vantro._tcp";
  svc.domain = "local.";
  svc.port = static_cast<uint16_t>(p);
  svc.txt = {"app=Vantro Server", "version=" + std::string(kVersion), "path=/now"};
  std::string error;
  std::unique_ptr<MdnsAnnouncement> made = announce(svc, error);
  if (!made) {
    logParts("Bonjour announcement failed:", error);
    return;
  }
  std::lock_guard lock(mu);
  // A later call (a settings change, the stop) has decided since: its word stands.
  if (call == bonjourCalls) {
    bonjour = std::move(made);
  } else {
    old = std::move(made);  // withdrawn on return, once the lock (declared later, freed first) is let go
  }
}

std::string Runner::change(const Config& before, const Config& after) {
  if (after.Port != before.Port) {
    if (std::string err = Listen(after.Port); !err.empty()) {
      return "port " + std::to_string(after.Port) + " could not be opened (" + err + ")";
    }
    logLine("Now on port " + std::to_string(after.Port));
  }
  if (after.Bonjour == before.Bonjour && after.Port == before.Port) return {};
  SetBonjour(after.Bonjour, after.Port);
  return {};
}

void Runner::Stop() {
  SetBonjour(false, 0);
  std::shared_ptr<Server> s;
  {
    std::lock_guard lock(mu);
    s = srv;
  }
  if (s) s->closeNow();
}


}  // namespace vantro
