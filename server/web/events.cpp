#include "web/events.h"

#include <array>
#include <cstdlib>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/host.h"
#include "util/hash.h"
#include "util/text.h"
#include "web/routes.h"

namespace vantro {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTooManyStreams = R"({"error":"too many event streams"})";
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

size_t envNumber(const char* name, size_t fallback) {
  const auto n = parseDecimal(processEnv(name).value_or(""));
  return n && *n > 0 ? static_cast<size_t>(*n) : fallback;
}

void appendHex(std::string& out, uint64_t h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kDigits[(h >> shift) & 15]);
}

// Waits until the client closes its side (or the socket fails). What it sends
// meanwhile is read and dropped: after a stream's request nothing else is due.
asio::awaitable<void> untilClosed(tcp::socket& sock) {
  std::array<char, 512> sink;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), kAwaitTuple);
    if (ec) co_return;
  }
}

// The same for a connection that may carry a next request: its bytes are left
// for the listener. Returns once the peer has gone; when a next request
// arrives instead, it outwaits the answer (and is cancelled by it).
asio::awaitable<void> untilGone(tcp::socket& sock, Clock::time_point until) {
  // Readiness may be reported with nothing to read (a wake left over from the
  // request's own bytes when they came in pieces). A blocking peek would then
  // hold this connection's strand, and with it the answer, and an I/O thread
  // for as long as the client stays: so the peek must not block.
  // Should the socket refuse that, a client's leaving goes unnoticed until the wait ends.
  boost::system::error_code pec;
  sock.non_blocking(true, pec);
  for (bool watching = !pec; watching;) {
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, kAwaitTuple);
    if (ec) co_return;
    char c;
    const size_t n = sock.receive(asio::buffer(&c, 1), tcp::socket::message_peek, pec);
    if (pec == asio::error::would_block || pec == asio::error::try_again) continue;
    if (pec || n == 0) co_return;
    watching = false;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, until + std::chrono::hours(1));
  co_await t.async_wait(kAwaitTuple);
}

// Wakes a coroutine parked on timer, on the timer's own executor.
std::function<void()> waker(const std::shared_ptr<asio::steady_timer>& timer) {
  return [weak = std::weak_ptr<asio::steady_timer>(timer)] {
    auto t = weak.lock();
    if (!t) return;
    asio::post(t->get_executor(), [t] { t->cancel(); });
  };
}

}  // namespace

std::string entityTag(std::string_view bytes, bool feedLike) {
  uint64_t h = kFnvOffset;
  if (feedLike) {
    // A member name can only appear after an unescaped quote, so the pattern
    // cannot match inside a string value.
    static constexpr std::string_view kUpdated = "\"updated\":";
    for (;;) {
      const size_t at = bytes.find(kUpdated);
      if (at == std::string_view::npos) break;
      size_t end = at + kUpdated.size();
      h = fnv1aMore(h, bytes.substr(0, end));
      while (end < bytes.size() && bytes[end] != ',' && bytes[end] != '}') ++end;
      bytes.remove_prefix(end);
    }
  }
  h = fnv1aMore(h, bytes);
  std::string tag;
  tag.reserve(20);
  if (feedLike) tag.append("W/");
  tag.push_back('"');
  appendHex(tag, h);
  tag.push_back('"');
  return tag;
}

bool noneMatchHits(std::string_view list, std::string_view tag) noexcept {
  auto opaque = [](std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  const std::string_view want = opaque(tag);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || (!item.empty() && opaque(item) == want)) return true;
  }
  return false;
}

int longPollSeconds(std::string_view text) noexcept {
  const std::optional<int64_t> v = commandValue(text);
  if (!v || *v <= 0) return 0;
  return *v > 60 ? 60 : static_cast<int>(*v);
}

struct EventHub::Watcher {
  Key key;
  uint64_t gen = 0;  // the generation of the last feed handed over
  std::string tag;   // and its tag
  std::shared_ptr<const std::string> pending;
  std::string pendingTag;
  std::function<void()> wake;
};

EventHub::EventHub(Routes& routes, asio::io_context& io) : routes_(routes), io_(io), strand_(asio::make_strand(io)) {
  heartbeat = std::chrono::milliseconds(envNumber("VANTRO_EVENTS_HEARTBEAT_MS", 15000));
  maxStreams = envNumber("VANTRO_EVENTS_MAX", 256);
}

EventHub::~EventHub() = default;

size_t EventHub::streams() const { return open_.load(); }

EventHub::Feed EventHub::build(const Key& key) {
  Query q;
  if (!key.source.empty()) q.emplace("source", key.source);
  if (!key.zone.empty()) q.emplace("zone", key.zone);
  if (key.ascii) q.emplace("ascii", "1");
  Feed f;
  // Read before the feed: the feed is then at least as new as this count.
  f.gen = routes_.app().feedGeneration();
  HttpAnswer a = routes_.get("/now", q, key.host);
  f.status = a.status;
  f.bytes = std::make_shared<const std::string>(a.bytes());
  f.tag = entityTag(*f.bytes, true);
  return f;
}

void EventHub::poke() {
  {
    std::lock_guard lock(mu);
    if (watchers.empty()) return;
  }
  if (scheduled_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->rebuild(); });
}

void EventHub::rebuild() {
  scheduled_.store(false);
  std::vector<Key> keys;
  {
    std::lock_guard lock(mu);
    for (const auto& w : watchers)
      if (std::find(keys.begin(), keys.end(), w->key) == keys.end()) keys.push_back(w->key);
  }
  std::vector<Feed> feeds;
  feeds.reserve(keys.size());
  for (const Key& k : keys) feeds.push_back(build(k));

  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu);
    for (const auto& w : watchers) {
      const auto it = std::find(keys.begin(), keys.end(), w->key);
      if (it == keys.end()) continue;
      const Feed& f = feeds[static_cast<size_t>(it - keys.begin())];
      if (f.gen < w->gen) continue;  // the watcher already holds a newer one
      w->gen = f.gen;
      if (f.tag == w->tag) continue;
      w->tag = f.tag;
      w->pending = f.bytes;  // replaces one not yet written
      w->pendingTag = f.tag;
      wakes.push_back(w->wake);
    }
  }
  for (auto& wake : wakes) wake();
}

std::shared_ptr<EventHub::Watcher> EventHub::watch(Key key, const Feed& first, std::function<void()> wake) {
  auto w = std::make_shared<Watcher>();
  w->key = std::move(key);
  w->gen = first.gen;
  w->tag = first.tag;
  w->wake = std::move(wake);
  {
    std::lock_guard lock(mu);
    watchers.push_back(w);
  }
  // A report between building the first feed and joining would otherwise
  // wait for the next one.
  if (routes_.app().feedGeneration() != first.gen) poke();
  return w;
}

void EventHub::unwatch(const std::shared_ptr<Watcher>& w) {
  std::lock_guard lock(mu);
  watchers.remove(w);
}

std::shared_ptr<const std::string> EventHub::take(Watcher& w) {
  std::lock_guard lock(mu);
  return std::exchange(w.pending, nullptr);
}

// One open "/events" connection. It holds one of the hub's stream places
// from the moment it is promised until it ends.
class EventStream final : public Deferred {
 public:
  EventStream(std::shared_ptr<EventHub> hub, EventHub::Key key, EventHub::Feed first, std::string display,
              std::string peer)
      : hub_(std::move(hub)), key_(std::move(key)), first_(std::move(first)), display_(std::move(display)),
        peer_(std::move(peer)) {}
  ~EventStream() override { hub_->open_.fetch_sub(1); }

  asio::awaitable<std::optional<HttpAnswer>> run(Link link) override {
    std::string head = link.version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    for (const auto& [k, v] : kCommonHeaders) head.append(k).append(": ").append(v).append("\r\n");
    head.append("Content-Type: text/event-stream\r\n");
    // The stream ends with the connection; there is no length to give.
    if (link.version >= 11) head.append("Connection: close\r\n");
    head.append("\r\n");
    if (link.head) {
      link.expiresAfter(hub_->writeDeadline);
      co_await asio::async_write(link.sock, asio::buffer(head), kAwaitTuple);
      co_return std::nullopt;
    }
    if (!co_await send(link, head, first_.bytes.get())) co_return std::nullopt;

    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    auto w = hub_->watch(key_, first_, waker(timer));
    first_.bytes.reset();
    co_await (pump(link, *timer, *w) || untilClosed(link.sock));
    hub_->unwatch(w);
    co_return std::nullopt;
  }

 private:
  // Writes prefix and then, when given, one event of feed, within the write deadline.
  asio::awaitable<bool> send(Link& link, std::string_view prefix, const std::string* feed) {
    static constexpr std::string_view kData = "data: ", kEnd = "\n\n";
    std::array<asio::const_buffer, 4> bufs{asio::buffer(prefix), asio::const_buffer{}, asio::const_buffer{},
                                           asio::const_buffer{}};
    if (feed) {
      bufs[1] = asio::buffer(kData);
      bufs[2] = asio::buffer(*feed);
      bufs[3] = asio::buffer(kEnd);
    }
    link.expiresAfter(hub_->writeDeadline);
    auto [ec, n] = co_await asio::async_write(link.sock, bufs, kAwaitTuple);
    link.expiresNever();
    co_return !ec;
  }

  asio::awaitable<void> pump(Link& link, asio::steady_timer& timer, EventHub::Watcher& w) {
    static constexpr std::string_view kPing = ": ping\n\n";
    auto nextBeat = Clock::now() + hub_->heartbeat;
    for (;;) {
      if (auto feed = hub_->take(w)) {
        if (!co_await send(link, {}, feed.get())) co_return;
        continue;
      }
      if (Clock::now() >= nextBeat) {
        if (!co_await send(link, kPing, nullptr)) co_return;
        if (!display_.empty()) hub_->routes_.displays().Saw(display_, peer_);
        nextBeat = Clock::now() + hub_->heartbeat;
        continue;
      }
      // A wake cancels the wait; both run on this connection's strand, so a
      // feed handed over after take() above always finds the wait started.
      timer.expires_at(nextBeat);
      co_await timer.async_wait(kAwaitTuple);
    }
  }

  std::shared_ptr<EventHub> hub_;
  EventHub::Key key_;
  EventHub::Feed first_;
  std::string display_, peer_;
};

// A "/now?wait=S" whose client already holds the current feed.
class LongPoll final : public Deferred {
 public:
  LongPoll(std::shared_ptr<EventHub> hub, EventHub::Key key, EventHub::Feed current, int seconds)
      : hub_(std::move(hub)), key_(std::move(key)), current_(std::move(current)), seconds_(seconds) {}

  asio::awaitable<std::optional<HttpAnswer>> run(Link link) override {
    const auto until = Clock::now() + std::chrono::seconds(seconds_);
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    auto w = hub_->watch(key_, current_, waker(timer));
    current_.bytes.reset();
    auto done = co_await (wait(*timer, *w, until) || untilGone(link.sock, until));
    hub_->unwatch(w);
    if (done.index() != 0) co_return std::nullopt;  // the client went away
    co_return std::move(std::get<0>(done));
  }

 private:
  asio::awaitable<HttpAnswer> wait(asio::steady_timer& timer, EventHub::Watcher& w, Clock::time_point until) {
    for (;;) {
      std::shared_ptr<const std::string> feed;
      std::string tag;
      {
        std::lock_guard lock(hub_->mu);
        feed = std::exchange(w.pending, nullptr);
        tag = w.pendingTag;
      }
      HttpAnswer a;
      if (feed) {
        a.shared = std::move(feed);
        a.etag = std::move(tag);
        co_return a;
      }
      if (Clock::now() >= until) {
        a.status = 304;
        a.etag = current_.tag;
        co_return a;
      }
      timer.expires_at(until);
      co_await timer.async_wait(kAwaitTuple);
    }
  }

  std::shared_ptr<EventHub> hub_;
  EventHub::Key key_;
  EventHub::Feed current_;
  int seconds_;
};

HttpAnswer EventHub::stream(Key key, std::string display, std::string peer) {
  HttpAnswer a;
  if (open_.fetch_add(1) >= maxStreams) {
    open_.fetch_sub(1);
    a.status = 503;
    a.fixed = kTooManyStreams;
    return a;
  }
  // The place is held from here: by the stream once made, else given back now.
  struct Place {
    std::atomic<size_t>* n;
    ~Place() {
      if (n) n->fetch_sub(1);
    }
  } place{&open_};
  Feed first = build(key);
  if (first.status != 200) {
    a.status = first.status;
    a.body = *first.bytes;
    return a;
  }
  place.n = nullptr;
  a.deferred = std::make_shared<EventStream>(shared_from_this(), std::move(key), std::move(first), std::move(display),
                                             std::move(peer));
  return a;
}

HttpAnswer EventHub::longPoll(Key key, std::string tag, int seconds, uint64_t gen) {
  Feed current;
  current.tag = std::move(tag);
  current.gen = gen;
  HttpAnswer a;
  a.deferred = std::make_shared<LongPoll>(shared_from_this(), std::move(key), std::move(current), seconds);
  return a;
}

}  // namespace vantro
