// The Roon client's connection side: the loop that finds or dials a Core, the
// WebSocket session, MOO routing, registration and the pairing file.
#include "sources/roon/roon_client.h"

#include <cstdlib>
#include <deque>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "platform/log.h"
#include "platform/files.h"
#include "platform/host.h"
#include "sources/roon/roon_impl.h"
#include "sources/roon/sood.h"
#include "util/json.h"
#include "util/text.h"
#include "core/config.h"
#include "core/version.h"

namespace vantro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using strandType = asio::strand<asio::io_context::executor_type>;

namespace {

// Used for a manual address that names no usable port; a discovered Core brings its own.
constexpr int kDefaultCorePort = 9330;
// How long the close handshake after a failed ping may take before the socket is dropped.
constexpr auto kCloseLimit = std::chrono::seconds(5);

// Removes brackets at both ends however many there are, so "[::1]" without a port becomes the bare
// "::1".
std::string_view trimBrackets(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// Splits "host:port" or "[host]:port"; false when the text has no port part
// or a host with colons outside brackets.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  // For "[::1]:9330" the bracket closes at index 4, so the host is the 3 characters from index 1
  // and the port text starts at index 6.
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return host.find('[') == std::string_view::npos && port.find_first_of("[]") == std::string_view::npos;
  }
  // The last colon splits the text, and a host that still holds a colon is refused. So a bare
  // "fe80::1" is not misread as host "fe80:" with port 1.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return host.find_first_of(":[]") == std::string_view::npos && port.find_first_of("[]") == std::string_view::npos;
}

}  // namespace

// ---- Helpers shared with the tests.

std::pair<std::string, int> splitHostPortDefault(std::string_view text, int defaultPort) {
  // Text that does not split is taken as a host alone: "fe80::1" keeps all its colons and gets the
  // default port. The range test here is that of int, not of ports, so "host:70000" yields 70000
  // and is turned down later by wsConn::connect.
  std::string_view host, port;
  if (splitHostPort(text, host, port)) {
    auto n = parseDecimal(port);
    const bool fits = n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max();
    return {std::string(trimBrackets(host)), fits ? int(*n) : defaultPort};
  }
  return {std::string(trimBrackets(text)), defaultPort};
}

// A colon in the host means an IPv6 address, which needs brackets to keep its own colons apart
// from the port's: "::1" and 9330 give "[::1]:9330".
std::string hostPortText(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Writes the JSON by hand with fixed indentation and member order. "tokens" is present even when
// empty, while "paired_core_id" is left out when no Core is paired; decodeStore reads both forms.
std::string encodeStore(const roonStore& store) {
  std::string out = "{\n  \"tokens\": ";
  if (store.Tokens.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    // The separator goes before an entry rather than after it, so no comma trails the last one.
    for (const auto& [id, token] : store.Tokens) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      appendJSONString(out, id, JsonEscape::file);
      out += ": ";
      appendJSONString(out, token, JsonEscape::file);
    }
    out += "\n  }";
  }
  if (!store.PairedCoreID.empty()) {
    out += ",\n  \"paired_core_id\": ";
    appendJSONString(out, store.PairedCoreID, JsonEscape::file);
  }
  out += "\n}";
  return out;
}

// Damaged text or a root that is no object gives an empty store, which means starting unpaired
// rather than failing. Members of another type or name are passed over, and so are lost at the
// next save.
roonStore decodeStore(std::string_view data) {
  roonStore store;
  json doc = json::parse(data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return store;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // Member names match without regard to case; token keys below are Core IDs and are kept
    // exactly as written.
    const std::string key = lowerASCII(it.key());
    if (key == "tokens" && it->is_object()) {
      for (auto t = it->begin(); t != it->end(); ++t)
        if (t->is_string()) store.Tokens[t.key()] = t->get<std::string>();
    } else if (key == "paired_core_id" && it->is_string()) {
      store.PairedCoreID = it->get<std::string>();
    }
  }
  return store;
}


// ---- One WebSocket connection.

namespace {

// A close frame and a plain end of the stream read the same to the user, so both get one text.
std::string readErrorText(const beast::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof) return "the Roon Core closed the connection";
  if (ec == websocket::error::message_too_big) return "a message from the Roon Core was larger than 16 MiB";
  return "lost the connection to the Roon Core: " + ec.message();
}

// "8 s", or "200 ms" for a limit that is no whole count of seconds.
std::string limitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Everything but write() runs on the loop's strand, which serialises the
// reader, the writer and the keep-alive pings of the one stream.
class wsConn final : public roonConn, public std::enable_shared_from_this<wsConn> {
 public:
  // The stream, the resolver and the timers share the strand, so their handlers do not run at the
  // same time and the flags below need no lock.
  wsConn(strandType strand, const RoonClient::Impl::timings& t)
      : strand_(strand), ws_(strand), resolver_(strand), limit_(strand), every_(strand), pongTimer_(strand), t_(t) {}

  // May be called from another thread, since the queue is touched only in the posted task. The
  // task holds a shared pointer, which keeps the connection alive until it has run.
  void write(std::string message) override {
    asio::post(strand_, [self = shared_from_this(), m = std::move(message)]() mutable {
      if (self->closed_) return;
      self->queue_.push_back(std::move(m));
      if (!self->writing_) {
        // Set before the writer starts: a second message posted in between then just joins the
        // queue. Two writers would overlap their async_write calls, which Beast does not allow on
        // one stream.
        self->writing_ = true;
        asio::co_spawn(self->strand_, self->writer(), asio::detached);
      }
    });
  }

  // Ends the connection without a close handshake; pending operations fail.
  void closeNow() {
    // Must run on the strand. The flag is set first, so that coroutines woken by the cancellations
    // below see a closed connection. It is not reset, so a wsConn serves one connection only.
    closed_ = true;
    resolver_.cancel();
    limit_.cancel();
    every_.cancel();
    pongTimer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  bool closed() const noexcept { return closed_; }

  // Resolves, connects and shakes hands within the connect limit. Empty text on success.
  asio::awaitable<std::string> connect(std::string host, int port, std::string hostPort) {
    // Holds the connection alive while the coroutine is suspended; the timer below holds just a
    // weak pointer and so does not prolong its life.
    auto self = shared_from_this();
    const std::string where = "ws://" + hostPort + "/api";
    if (port < 0 || port > 65535) co_return where + ": invalid port";
    // One timer covers the lookup, the TCP connect and the handshake together, not each step
    // afresh.
    limit_.expires_after(t_.connectLimit);
    limit_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        s->timedOut_ = true;
        s->closeNow();
      }
    });
    beast::error_code ec;
    auto found = co_await resolver_.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    // closed_ is tested besides ec because closeNow can run just after a step succeeded, when
    // there is no error to show for it.
    if (!ec && !closed_) co_await beast::get_lowest_layer(ws_).async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !closed_) co_await ws_.async_handshake(hostPort, "/api", asio::redirect_error(asio::use_awaitable, ec));
    limit_.cancel();
    // Tested before ec, because the timeout works by closing the socket and would otherwise show
    // up as a cancelled operation.
    if (timedOut_) co_return where + ": timed out";
    // Gives a close that fell between two steps an error, so that connect cannot return the empty
    // text that means success.
    if (closed_ && !ec) ec = asio::error::operation_aborted;
    if (ec) co_return where + ": " + ec.message();

    // Turns off Beast's own timeouts and pings; keepAlive does that work with its own limits and
    // error text.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.read_message_max(t_.maxMessage);
    ws_.binary(true);
    // The stream owns this callback, so a shared pointer in it would form a cycle and the
    // connection would not be freed. Beast calls it while a read is in progress, so pongs are
    // noticed only as long as readAll runs.
    ws_.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto s = weak.lock()) {
        s->pongSeen_ = true;
        s->pongTimer_.cancel();
      }
    });
    co_return std::string();
  }

  // Reads whole messages until reading fails and returns why it failed.
  template <class OnMessage>
  asio::awaitable<std::string> readAll(OnMessage onMessage) {
    auto self = shared_from_this();
    // One buffer serves the whole connection and holds one message at a time.
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      // A failed ping ends the read too; the ping's failure is what happened.
      if (ec) co_return pingError_.empty() ? readErrorText(ec) : pingError_;
      std::string data = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      // Gives the memory back after a large message, above 1 MiB, instead of holding it for the
      // rest of the connection.
      if (buf.capacity() > (1u << 20)) buf.shrink_to_fit();
      // Runs to its end before the next read starts, so messages are handled in the order they
      // arrived.
      onMessage(data);
    }
  }

  // Pings every interval; a ping without answer within the limit closes the
  // connection with 1001 "ping failed", which ends the reader.
  asio::awaitable<void> keepAlive() {
    // The coroutine is started detached, so it has to hold the connection itself.
    auto self = shared_from_this();
    for (;;) {
      every_.expires_after(t_.pingEvery);
      beast::error_code ec;
      co_await every_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // closeNow cancels the timer, which ends the wait early; the flags, not ec, tell whether to
      // go on. With failing_ set, pingFailed is already closing the connection.
      if (closed_ || failing_) co_return;
      // Cleared before the ping goes out, so that the pong of an earlier round cannot count for
      // this one.
      pongSeen_ = false;
      // Started before the ping is written, so the limit spans both the sending and the answer. A
      // peer that stops reading is noticed this way too.
      pongTimer_.expires_after(t_.pingLimit);
      pongTimer_.async_wait([weak = weak_from_this()](const beast::error_code& e) {
        auto s = weak.lock();
        // pongSeen_ is checked although the pong cancels the timer: a timer that has already
        // expired can no longer be cancelled, and its handler still arrives without an error.
        if (e || !s || s->pongSeen_ || s->closed_) return;
        asio::co_spawn(s->strand_, s->pingFailed("no answer within " + limitText(s->t_.pingLimit)), asio::detached);
      });
      // Tells pingFailed, which may run from the timer during this wait, that a ping is still
      // being written.
      pinging_ = true;
      co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      pinging_ = false;
      if (closed_ || failing_) co_return;
      if (ec) {
        co_await pingFailed(ec.message());
        co_return;
      }
    }
  }

 private:
  // Sends the queue one message at a time and ends when it is empty; write() starts a new writer
  // when needed. It runs detached and so holds the connection itself.
  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    while (!queue_.empty() && !closed_) {
      // Moved out of the queue into this frame, because async_write only refers to the bytes and
      // they must stay put until it finishes.
      std::string m = std::move(queue_.front());
      queue_.pop_front();
      // A write that cannot finish in time leaves the stream unusable: drop the connection.
      asio::steady_timer guard(strand_, t_.writeLimit);
      // Closing the socket makes the pending async_write fail, which is how the limit gets this
      // coroutine moving again.
      guard.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->closeNow();
      });
      beast::error_code ec;
      co_await ws_.async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
      guard.cancel();
      // After an error the remaining messages have no stream to go to; emptying the queue ends the
      // loop.
      if (ec) queue_.clear();
    }
    queue_.clear();
    // Nothing suspends between the loop's last test and this line, so a message cannot slip into
    // the queue while writing_ still promises a writer.
    writing_ = false;
  }

  asio::awaitable<void> pingFailed(std::string why) {
    auto self = shared_from_this();
    // Both the pong timer and a failed ping write can lead here; the first one wins and its reason
    // is kept.
    if (failing_ || closed_) co_return;
    failing_ = true;
    // Set before the connection is closed, since readAll looks at it as soon as its read fails.
    pingError_ = "keep-alive ping to the Roon Core failed: " + why;
    // A ping still being written blocks the close frame: drop the socket instead.
    if (pinging_) {
      closeNow();
      co_return;
    }
    asio::steady_timer guard(strand_, kCloseLimit);
    // A peer that does not answer pings may not answer the close frame either, so the handshake
    // gets a limit of its own.
    guard.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->closeNow();
    });
    beast::error_code ec;
    co_await ws_.async_close(websocket::close_reason(websocket::close_code::going_away, "ping failed"),
                             asio::redirect_error(asio::use_awaitable, ec));
    guard.cancel();
    if (ec) closeNow();
  }

  strandType strand_;
  websocket::stream<beast::tcp_stream> ws_;
  tcp::resolver resolver_;
  asio::steady_timer limit_;
  asio::steady_timer every_;
  asio::steady_timer pongTimer_;
  // A copy, so the connection does not depend on the Impl for its limits.
  RoonClient::Impl::timings t_;
  // Messages not yet begun; the one being written has already left the queue.
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
  bool timedOut_ = false;
  bool pongSeen_ = false;
  bool pinging_ = false;
  // A ping has failed and the connection is being ended; keepAlive stops on it, and a second
  // failure is ignored.
  bool failing_ = false;
  std::string pingError_;  // set when a failed ping ends the connection
};

// The stop signal of one connection loop. `stopped` may be read anywhere;
// the rest is touched only on the strand.
struct loopCtl : std::enable_shared_from_this<loopCtl> {
  explicit loopCtl(strandType s) : strand(s), sleeper(s) {}
  strandType strand;
  // Atomic because stop() sets it on the caller's thread while the loop reads it on the strand.
  std::atomic<bool> stopped{false};
  asio::steady_timer sleeper;
  // The connection of the running session, empty between sessions; runSession sets and clears it.
  std::shared_ptr<wsConn> live;

  // Safe from any thread: the flag at once, the closing on the strand.
  void stop() {
    // Set before the task is posted. Code on the strand that starts a wait after the task has run
    // then finds the flag, and a wait started earlier is cancelled by the task.
    stopped = true;
    asio::post(strand, [self = shared_from_this()]() {
      self->sleeper.cancel();
      if (self->live) self->live->closeNow();
    });
  }
};

// Returns early when the loop is stopped and does not say so; callers look at the flag again.
asio::awaitable<void> sleepCtx(std::shared_ptr<loopCtl> ctl, std::chrono::milliseconds d) {
  if (ctl->stopped) co_return;
  ctl->sleeper.expires_after(d);
  beast::error_code ec;
  co_await ctl->sleeper.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Carries one connection from dialling to its end. Returns why it ended, or empty text when the
// loop was stopped or attach() found the run outdated.
asio::awaitable<std::string> runSession(std::shared_ptr<RoonClient::Impl> self, std::shared_ptr<loopCtl> ctl,
                                        uint64_t run, std::string host, int port) {
  const std::string hp = hostPortText(host, port);
  self->setStatus(run, "Connecting to Roon Core at " + hp + "\u2026");

  auto c = std::make_shared<wsConn>(ctl->strand, self->t);
  ctl->live = c;
  // Checked after live is set: a stop whose task ran before that found no connection to close, and
  // this catches it. A later stop closes the connection through live.
  if (ctl->stopped) {
    c->closeNow();
    ctl->live.reset();
    co_return std::string();
  }
  std::string err = co_await c->connect(host, port, hp);
  // attach comes before keepAlive and begin, because request() accepts only the connection that
  // attach has installed.
  if (err.empty() && self->attach(run, c, "http://" + hp)) {
    asio::co_spawn(ctl->strand, c->keepAlive(), asio::detached);
    self->begin(run, c);
    std::shared_ptr<roonConn> asConn = c;
    // The lambda may capture by reference, since this coroutine waits here and its frame holds the
    // captured variables until reading ends.
    err = co_await c->readAll([&](std::string_view data) { self->handle(asConn, data); });
  }
  const bool stopped = ctl->stopped;
  // Also ends the detached keepAlive and writer, which would otherwise hold the connection open
  // after the reader is gone.
  c->closeNow();
  ctl->live.reset();
  // An error after a stop comes from closing the connection on purpose, so it is not reported.
  co_return stopped ? std::string() : err;
}

// Finds or dials a Core, runs a session and starts over after a pause, until it is stopped or a
// newer run replaces it. Failures become status texts and do not end the loop.
asio::awaitable<void> runLoop(std::shared_ptr<RoonClient::Impl> self, std::shared_ptr<loopCtl> ctl, uint64_t run) {
  while (!ctl->stopped) {
    std::string manual, paired;
    {
      // Read afresh in each round, because a registration or a pair request may have changed the
      // paired Core since the last one.
      std::lock_guard lock(self->mu);
      manual = self->manualCore;
      paired = self->store.PairedCoreID;
    }
    std::string host;
    int port = kDefaultCorePort;
    if (!manual.empty()) {
      std::tie(host, port) = splitHostPortDefault(manual, kDefaultCorePort);
    } else {
      self->setStatus(run, "Looking for a Roon Core\u2026");
      std::vector<soodCore> cores = co_await soodDiscover(self->t.discover);
      // The search is not given the stop signal and runs its course, so the flag is checked once
      // it returns.
      if (ctl->stopped) break;
      if (cores.empty()) {
        self->setStatus(run, "No Roon Core found on this network");
        co_await sleepCtx(ctl, self->t.noCoreWait);
        continue;
      }
      // The first Core found is the fallback. With A and B found and B paired, B is taken; if the
      // paired Core did not answer, A is dialled although it is not the paired one.
      const soodCore* pick = &cores.front();
      for (const auto& core : cores)
        if (!paired.empty() && core.UniqueID == paired) pick = &core;
      host = pick->Host;
      port = pick->Port;
    }

    const std::string err = co_await runSession(self, ctl, run, host, port);
    if (ctl->stopped) break;
    std::string text = "Lost the Roon Core, reconnecting\u2026";
    if (!err.empty()) {
      logParts("Roon:", err);
      text = "Can't reach the Roon Core at " + hostPortText(host, port) + ", retrying\u2026";
    }
    {
      std::lock_guard lock(self->mu);
      // After a newer Start or a Stop this state belongs to that run, and clearing it here would
      // wipe out the new run's connection.
      if (run != self->runID) break;
      self->coreName.clear();
      self->conn.reset();
      // Drops the callbacks still waiting for answers. Until the next attach, request() does
      // nothing and answers are ignored.
      self->handlers.reset();
      self->resetZones();
    }
    // Outside the block above, because setStatus takes mu itself.
    self->setStatus(run, text);
    co_await sleepCtx(ctl, self->t.retryWait);
  }
}

}  // namespace

// ---- The client.

RoonClient::Impl::Impl(boost::asio::io_context& ioc, std::string dir, std::chrono::seconds paused)
    : io(ioc), pausedTimeout(pausedLimit(paused.count())), dataDir(std::move(dir)) {
  // No lock is needed, as nobody else can hold the object yet. The path is built from dataDir,
  // which is set by now.
  loadStore();
}

void RoonClient::Impl::Start(std::string zone, std::string core) {
  auto ctl = std::make_shared<loopCtl>(asio::make_strand(io));
  uint64_t run;
  {
    // Stopping the old loop and installing the new one under one lock: of
    // two racing calls, the later always stops the earlier one's loop.
    std::lock_guard lock(mu);
    stopLocked();
    preferredZone = std::move(zone);
    manualCore = std::string(trimSpace(core));
    run = ++runID;
    // Called later with mu held, which is fine because stop() only sets a flag and posts the rest.
    cancel = [ctl] { ctl->stop(); };
    statusText = "Looking for a Roon Core\u2026";
  }
  // The loop gets its own shared pointer and so keeps the Impl alive until it ends. An exception
  // that leaves the loop is logged here and ends it; another Start is then needed.
  asio::co_spawn(ctl->strand, runLoop(shared_from_this(), ctl, run), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logParts("Roon:", ex.what());
    }
  });
}

void RoonClient::Impl::Stop() {
  std::lock_guard lock(mu);
  stopLocked();
}

// Requires mu. It does not wait for the loop to end; raising runID is what cuts the old loop off,
// since its later status texts and state changes no longer match. The status is set directly
// because setStatus would lock mu again.
void RoonClient::Impl::stopLocked() {
  if (cancel) {
    cancel();
    cancel = nullptr;
  }
  ++runID;
  coreName.clear();
  statusText = "Off";
  resetZones();
}

void RoonClient::Impl::SetZone(std::string zone) {
  {
    std::lock_guard lock(mu);
    preferredZone = std::move(zone);
  }
  // The connection stays as it is; only the listener is told, after the lock is released because
  // changed() takes it again.
  changed();
}

void RoonClient::Impl::SetPausedTimeout(std::chrono::seconds timeout) {
  std::lock_guard lock(mu);
  pausedTimeout = pausedLimit(timeout.count());
}

void RoonClient::Impl::SetBaseURL(std::string base) {
  std::lock_guard lock(mu);
  BaseURL = std::move(base);
}

void RoonClient::Impl::SetOnChange(std::function<void()> fn) {
  std::lock_guard lock(mu);
  onChange = std::move(fn);
}

std::string RoonClient::Impl::Status() const {
  std::lock_guard lock(mu);
  return statusText;
}

std::string RoonClient::Impl::baseURL() const {
  std::lock_guard lock(mu);
  return BaseURL;
}

void RoonClient::Impl::setStatus(uint64_t run, const std::string& text) {
  {
    std::lock_guard lock(mu);
    // A loop that has been replaced may still be winding down, and its text must not cover that of
    // the new run.
    if (run != runID) return;
    statusText = text;
  }
  logParts("Roon:", text);
  changed();
}

void RoonClient::Impl::changed() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    fn = onChange;
  }
  // Posted to io from a copy instead of being called here, so the listener runs without mu and may
  // call back into the client.
  if (fn) asio::post(io, std::move(fn));
}

std::string RoonClient::Impl::storePath() const { return joinPath(dataDir, "roon.json"); }

void RoonClient::Impl::loadStore() {
  store = roonStore{};
  std::string data;
  if (readFile(storePath(), data)) store = decodeStore(data);
}

// Requires mu once the client runs, since it reads store. Returns empty text on success, else the
// error.
std::string RoonClient::Impl::saveStore() {
  if (std::string err = makeDirs(dataDir); !err.empty()) return err;
  // The mode limits the file to its owner, because it holds the tokens of the Cores.
  return writeFileAtomic(storePath(), encodeStore(store), 0600);
}

// The extension's description for registration. The provided services must match those that
// handleIncoming answers, and infoAnswered replaces the website when a base URL is set.
nlohmann::json RoonClient::Impl::roonExtension() const {
  return json{
      {"extension_id", "com.dovrek.vantro-server"},
      {"display_name", "Vantro (" + platformName() + ")"},
      {"display_version", std::string(kVersion)},
      {"publisher", "Vantro"},
      {"email", "-"},
      {"website", std::string(kWebAddress)},
      {"required_services", json::array({"com.roonlabs.transport:2"})},
      {"optional_services", json::array()},
      {"provided_services", json::array({"com.roonlabs.status:1", "com.roonlabs.pairing:1", "com.roonlabs.ping:1"})},
  };
}

// ---- MOO routing.

void RoonClient::Impl::send(roonConn& c, std::string_view firstLine, std::string_view requestID,
                            const nlohmann::json* body) {
  c.write(encodeMOO(firstLine, requestID, body));
}

void RoonClient::Impl::request(const std::shared_ptr<roonConn>& c, std::string_view name, const nlohmann::json* body,
                               mooCallback cb) {
  int64_t id;
  {
    std::lock_guard lock(mu);
    // Refuses a connection that is no longer the current one, such as when a late callback still
    // holds the old one. The callback is then dropped without being called.
    if (!c || c != conn || !handlers) return;
    id = nextID++;
    (*handlers)[id] = std::move(cb);
  }
  // Sent after the callback is in the table, so even an immediate answer finds it, and after mu
  // has been released.
  send(*c, "MOO/1 REQUEST " + std::string(name), std::to_string(id), body);
}

// Sorts a received message: a REQUEST from the Core is answered at once, while the rest are
// answers matched by ID to the callback that request() stored. Text that is not MOO, or has no
// known ID, is ignored.
void RoonClient::Impl::handle(const std::shared_ptr<roonConn>& c, std::string_view data) {
  auto m = parseMOO(data);
  if (!m) return;
  if (m->Verb == "REQUEST") {
    handleIncoming(c, *m);
    return;
  }
  auto id = parseDecimal(m->RequestID);
  if (!id) return;
  mooCallback cb;
  {
    std::lock_guard lock(mu);
    // Ids restart with every connection: a late answer on an old one must not reach the new table.
    if (c != conn || !handlers) return;
    auto it = handlers->find(*id);
    if (it == handlers->end()) return;
    // Copied, not moved: after a CONTINUE the entry stays and must work for the next message.
    // COMPLETE is the last answer to a request, so it removes the entry.
    cb = it->second;
    if (m->Verb == "COMPLETE") handlers->erase(it);
  }
  // Called without mu, because the callbacks send further requests and set the status, both of
  // which lock it.
  if (cb) cb(m->Verb, m->Name, m->Body);
}

void RoonClient::Impl::handleIncoming(const std::shared_ptr<roonConn>& c, const mooMessage& m) {
  // Fetched before the block below, since baseURL() takes mu too.
  const std::string base = baseURL();
  const json status = {{"message", base.empty() ? std::string("Connected to Vantro") : "Feed: " + base + "/now"},
                       {"is_error", false}};
  json pairing;
  {
    std::lock_guard lock(mu);
    // Before a pairing is stored, the Core that registered last is named instead; both can be
    // empty.
    pairing = {{"paired_core_id", store.PairedCoreID.empty() ? coreID : store.PairedCoreID}};
  }

  // Repeats the peer's own Request-Id, by which it matches the answer. These IDs are separate from
  // the ones that nextID counts.
  auto answer = [&](const char* verb, const char* name, const json* body) {
    send(*c, std::string("MOO/1 ") + verb + " " + name, m.RequestID, body);
  };
  const std::string& svc = m.Service;
  const std::string& name = m.Name;
  if (svc == "com.roonlabs.ping:1" && name == "ping") {
    answer("COMPLETE", "Success", nullptr);
  } else if (svc == "com.roonlabs.status:1" && name == "subscribe_status") {
    answer("CONTINUE", "Subscribed", &status);
  } else if (svc == "com.roonlabs.status:1" && name == "get_status") {
    answer("COMPLETE", "Success", &status);
  } else if (svc == "com.roonlabs.pairing:1" && name == "subscribe_pairing") {
    answer("CONTINUE", "Subscribed", &pairing);
  } else if (svc == "com.roonlabs.pairing:1" && name == "get_pairing") {
    answer("COMPLETE", "Success", &pairing);
  } else if (svc == "com.roonlabs.pairing:1" && name == "pair") {
    std::string err;
    {
      std::lock_guard lock(mu);
      // Without a registration there is no Core ID to pair with, and an empty one would erase the
      // stored pairing.
      if (coreID.empty()) return;
      // From now on runLoop prefers this Core when a search finds several.
      store.PairedCoreID = coreID;
      err = saveStore();
    }
    if (!err.empty()) logParts("Roon: could not save the pairing:", err);
  } else if (name.rfind("unsubscribe_", 0) == 0) {
    // Matches by the start of the name for whatever service; nothing was recorded at subscription,
    // so there is nothing to undo.
    answer("COMPLETE", "Unsubscribed", nullptr);
  } else {
    const json refusal = {{"error", "unknown request: " + svc + "/" + name}};
    answer("COMPLETE", "InvalidRequest", &refusal);
  }
}

// ---- Session steps.

bool RoonClient::Impl::attach(uint64_t run, const std::shared_ptr<roonConn>& c, const std::string& coreHTTPBase) {
  std::lock_guard lock(mu);
  // The loop may have been replaced while it was connecting; its connection must not take the
  // place of the new run's.
  if (run != runID) return false;
  conn = c;
  coreHTTP = coreHTTPBase;
  // A new table and a count from 0 go together: callbacks of the previous connection are dropped,
  // so their IDs can be used again.
  nextID = 0;
  handlers.emplace();
  return true;
}

// First of three chained steps: info tells the Core's ID, infoAnswered registers with it, and
// registered subscribes to the zones.
void RoonClient::Impl::begin(uint64_t run, const std::shared_ptr<roonConn>& c) {
  // The callback sits in the table until it is answered, and a shared pointer there would keep a
  // dead connection alive. The plain this is enough, as the table belongs to this Impl and the
  // session holds the Impl while handling messages.
  std::weak_ptr<roonConn> weak = c;
  request(c, "com.roonlabs.registry:1/info", nullptr,
          [this, run, weak](const std::string&, const std::string&, const std::string& body) {
            if (auto live = weak.lock()) infoAnswered(run, live, body);
          });
}

void RoonClient::Impl::infoAnswered(uint64_t run, const std::shared_ptr<roonConn>& c, const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  std::string id;
  if (doc.is_discarded() || !doc.is_object() || !readMemberText(doc, "core_id", id) || id.empty()) return;

  json reg = roonExtension();
  if (const std::string base = baseURL(); !base.empty()) reg["website"] = base + "/display";
  {
    std::lock_guard lock(mu);
    if (run != runID) return;
    // The token this Core gave at an earlier registration goes back to it. A Core not seen before
    // gets a request without one.
    if (auto it = store.Tokens.find(id); it != store.Tokens.end() && !it->second.empty()) reg["token"] = it->second;
  }
  // Stays on display until registered() replaces it with the outcome.
  setStatus(run, "Enable \"Vantro (" + platformName() + ")\" in Roon > Settings > Extensions");
  std::weak_ptr<roonConn> weak = c;
  request(c, "com.roonlabs.registry:1/register", &reg,
          [this, run, weak](const std::string&, const std::string& name, const std::string& answer) {
            if (auto live = weak.lock()) registered(run, live, name, answer);
          });
}

void RoonClient::Impl::registered(uint64_t run, const std::shared_ptr<roonConn>& c, const std::string& name,
                                  const std::string& body) {
  std::string id, display, token;
  bool ok = false;
  // Other names are refusals and their body is not looked at; the name goes into the status text.
  if (name == "Registered") {
    json doc = json::parse(body, nullptr, false);
    ok = !doc.is_discarded() && doc.is_object() && readMemberText(doc, "core_id", id) &&
         readMemberText(doc, "display_name", display) && readMemberText(doc, "token", token) && !id.empty();
  }
  if (!ok) {
    setStatus(run, "Roon Core refused the connection (" + name + ")");
    return;
  }
  if (display.empty()) display = "Roon Core";

  std::string err;
  {
    std::lock_guard lock(mu);
    if (run != runID) return;
    coreID = id;
    coreName = display;
    // An answer with an empty token leaves the stored one in place.
    if (!token.empty()) store.Tokens[id] = token;
    // The first Core to register becomes the paired one. A later one does not replace it; that
    // takes a pair request.
    if (store.PairedCoreID.empty()) store.PairedCoreID = id;
    err = saveStore();
  }
  // A failed save does not end the session: the pairing holds in memory and is gone after a
  // restart unless a later save succeeds.
  if (!err.empty()) logParts("Roon: could not save the pairing:", err);
  setStatus(run, "Connected to " + display);

  const json sub = {{"subscription_key", 0}};
  // The Core keeps answering this request with CONTINUE, so the callback stays in the table and
  // passes on one zone message after another.
  request(c, "com.roonlabs.transport:2/subscribe_zones", &sub,
          [this, run](const std::string&, const std::string& zname, const std::string& zbody) {
            zonesMessage(run, zname, zbody);
          });
}

// ---- Public face.

RoonClient::RoonClient(boost::asio::io_context& io, std::string dataDir, std::chrono::seconds pausedTimeout)
    : impl_(std::make_shared<Impl>(io, std::move(dataDir), pausedTimeout)) {}

// Does not wait for the loop, which holds the Impl itself and frees it when it ends.
RoonClient::~RoonClient() { impl_->Stop(); }

void RoonClient::Start(std::string zone, std::string core) {
  // OnChange is copied here and in SetZone, so assigning it at another time has no effect until
  // one of the two is called.
  impl_->SetOnChange(OnChange);
  impl_->Start(std::move(zone), std::move(core));
}
void RoonClient::Stop() { impl_->Stop(); }
void RoonClient::SetZone(std::string zone) {
  impl_->SetOnChange(OnChange);
  impl_->SetZone(std::move(zone));
}
void RoonClient::SetPausedTimeout(std::chrono::seconds timeout) { impl_->SetPausedTimeout(timeout); }
void RoonClient::SetBaseURL(std::string base) { impl_->SetBaseURL(std::move(base)); }
std::string RoonClient::Status() const { return impl_->Status(); }
vantro::Track RoonClient::Track(const std::string& zone) const { return impl_->Track(zone); }
std::vector<zoneState> RoonClient::ZoneStates() const { return impl_->ZoneStates(); }
std::string RoonClient::Control(const std::string& zone, const std::string& action, std::optional<int64_t> value) {
  return impl_->Control(zone, action, value);
}

}  // namespace vantro
