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

namespace vantro {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTooManyStreams = R"({"error":"too many event streams"})";
constexpr std::string_view kTooManyWaiters = R"({"error":"too many waiting requests"})";
// What a refused client is told to wait: long enough for a place to free up,
// short enough for a display that was turned away to come back soon.
constexpr int kRetryAfterSeconds = 10;
// Descriptors never given to streams and long polls: the listener's own,
// /health and the pages, the sources' connections, the log and data files.
constexpr size_t kReservedDescriptors = 64;
// An unread stream fills this and then meets the write deadline; the
// system's own buffer grows to megabytes for a reader that never reads.
constexpr int kStreamSendBuffer = 16 * 1024;
// Kept feeds are for repeated queries; past this many, hostile variety.
constexpr size_t kMaxKept = 256;
constexpr auto kKeptFor = std::chrono::seconds(1);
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
  // The group's own key and entry: map nodes stay where they are until erased.
  const Key* key = nullptr;
  Group* group = nullptr;
  std::list<Watcher*>::iterator at;
  uint64_t gen = 0;  // the generation of the last feed handed over
  std::string tag;   // and its tag
  std::shared_ptr<const std::string> pending;
  std::string pendingTag;
  std::function<void()> wake;
};

struct EventHub::Group {
  std::list<Watcher*> members;
};

// One stream's or long poll's share of the limits, given back when it ends.
class EventHub::Place {
 public:
  Place(EventHub& hub, std::string peer, bool stream) : hub_(hub), peer_(std::move(peer)), stream_(stream) {}
  ~Place() { hub_.release(peer_, stream_); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  EventHub& hub_;
  std::string peer_;
  bool stream_;
};

size_t EventHub::KeyHash::operator()(const Key& k) const noexcept {
  uint64_t h = fnv1aMore(kFnvOffset, k.source);
  h = fnv1aMore(h, std::string_view("\0", 1));
  h = fnv1aMore(h, k.zone);
  h = fnv1aMore(h, std::string_view("\0", 1));
  h = fnv1aMore(h, k.host);
  return static_cast<size_t>(h ^ (k.ascii ? 1 : 0));
}

EventHub::Limits EventHub::limitsFor(size_t descriptors, size_t streams, size_t waiters) noexcept {
  Limits l;
  const size_t reserve = std::max(kReservedDescriptors, descriptors / 4);
  l.both = descriptors > reserve ? descriptors - reserve : 1;
  l.streams = std::max<size_t>(1, std::min(streams, l.both));
  l.waiters = std::max<size_t>(1, std::min(waiters, l.both));
  // However many addresses share the places, eight at least always find one.
  l.streamsPerPeer = std::max<size_t>(1, std::min(l.streamsPerPeer, l.streams / 8));
  l.waitersPerPeer = std::max<size_t>(1, std::min(l.waitersPerPeer, l.waiters / 8));
  return l;
}

EventHub::EventHub(NowPlaying& app, DisplayList& displays, FeedBuilder build, asio::io_context& io)
    : app_(app), displays_(displays), build_(std::move(build)), strand_(asio::make_strand(io)) {
  heartbeat = std::chrono::milliseconds(envNumber("VANTRO_EVENTS_HEARTBEAT_MS", 15000));
  limits = limitsFor(openDescriptorLimit(), envNumber("VANTRO_EVENTS_MAX", 256), envNumber("VANTRO_WAITERS_MAX", 1024));
}

EventHub::~EventHub() = default;

size_t EventHub::streams() const {
  std::lock_guard lock(mu);
  return streams_;
}

size_t EventHub::waiters() const {
  std::lock_guard lock(mu);
  return waiters_;
}

std::unique_ptr<EventHub::Place> EventHub::admit(const std::string& peer, bool stream) {
  std::lock_guard lock(mu);
  if (streams_ + waiters_ >= limits.both) return nullptr;
  PeerCount& pc = peers[peer];
  size_t& mine = stream ? pc.streams : pc.waiters;
  size_t& all = stream ? streams_ : waiters_;
  if (all >= (stream ? limits.streams : limits.waiters) ||
      mine >= (stream ? limits.streamsPerPeer : limits.waitersPerPeer)) {
    if (pc.streams == 0 && pc.waiters == 0) peers.erase(peer);
    return nullptr;
  }
  ++mine;
  ++all;
  return std::make_unique<Place>(*this, peer, stream);
}

void EventHub::release(const std::string& peer, bool stream) noexcept {
  std::lock_guard lock(mu);
  --(stream ? streams_ : waiters_);
  const auto it = peers.find(peer);
  if (it == peers.end()) return;
  --(stream ? it->second.streams : it->second.waiters);
  if (it->second.streams == 0 && it->second.waiters == 0) peers.erase(it);
}

EventHub::Feed EventHub::current(const Key& key) {
  {
    std::lock_guard lock(mu);
    const auto it = kept.find(key);
    if (it != kept.end() && it->second.gen == app_.feedGeneration() &&
        Clock::now() - it->second.built < kKeptFor) {
      return it->second;
    }
  }
  return build(key);
}

EventHub::Feed EventHub::build(const Key& key) {
  Feed f;
  // Read before the feed: the feed is then at least as new as this count.
  f.gen = app_.feedGeneration();
  f.bytes = std::make_shared<const std::string>(build_(key));
  f.tag = entityTag(*f.bytes, true);
  f.built = Clock::now();
  std::lock_guard lock(mu);
  if (kept.size() >= kMaxKept && !kept.count(key)) kept.clear();
  Feed& k = kept[key];
  if (k.gen <= f.gen) k = f;
  return f;
}

void EventHub::poke() {
  {
    std::lock_guard lock(mu);
    if (watching_ == 0) return;
  }
  if (scheduled_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->rebuild(); });
}

void EventHub::rebuild() {
  scheduled_.store(false);
  std::vector<Key> keys;
  {
    std::lock_guard lock(mu);
    keys.reserve(groups.size());
    for (const auto& [k, g] : groups) keys.push_back(k);
  }
  std::vector<Feed> feeds;
  feeds.reserve(keys.size());
  for (const Key& k : keys) feeds.push_back(build(k));

  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto it = groups.find(keys[i]);
      if (it == groups.end()) continue;  // its last watcher left meanwhile
      const Feed& f = feeds[i];
      for (Watcher* w : it->second.members) {
        if (f.gen < w->gen) continue;  // the watcher already holds a newer one
        w->gen = f.gen;
        if (f.tag == w->tag) continue;
        w->tag = f.tag;
        w->pending = f.bytes;  // replaces one not yet written
        w->pendingTag = f.tag;
        wakes.push_back(w->wake);
      }
    }
  }
  for (auto& wake : wakes) wake();
}

std::shared_ptr<EventHub::Watcher> EventHub::watch(const Key& key, const Feed& first, std::function<void()> wake) {
  auto w = std::make_shared<Watcher>();
  w->gen = first.gen;
  w->tag = first.tag;
  w->wake = std::move(wake);
  {
    std::lock_guard lock(mu);
    auto [it, added] = groups.try_emplace(key);
    Group& g = it->second;
    w->key = &it->first;
    w->group = &g;
    w->at = g.members.insert(g.members.end(), w.get());
    ++watching_;
  }
  // A report between building the first feed and joining would otherwise
  // wait for the next one.
  if (app_.feedGeneration() != first.gen) poke();
  return w;
}

void EventHub::unwatch(const std::shared_ptr<Watcher>& w) {
  std::lock_guard lock(mu);
  if (!w->group) return;
  w->group->members.erase(w->at);
  --watching_;
  if (w->group->members.empty()) groups.erase(groups.find(*w->key));
  w->group = nullptr;
  w->key = nullptr;
}

std::shared_ptr<const std::string> EventHub::take(Watcher& w) {
  std::lock_guard lock(mu);
  return std::exchange(w.pending, nullptr);
}

// One open "/events" connection. It holds one of the hub's stream places
// from the moment it is promised until it ends.
class EventStream final : public Deferred {
 public:
  EventStream(std::shared_ptr<EventHub> hub, std::unique_ptr<EventHub::Place> place, EventHub::Key key,
              EventHub::Feed first, std::string display, std::string peer, DisplayList::Hold listed)
      : hub_(std::move(hub)), place_(std::move(place)), key_(std::move(key)), first_(std::move(first)),
        display_(std::move(display)), peer_(std::move(peer)), listed_(std::move(listed)) {}

  asio::awaitable<std::optional<HttpAnswer>> run(Link link) override {
    boost::system::error_code ec;
    link.sock.set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ec);
    HttpAnswer opening;
    opening.contentType = kEventStreamType;
    // The stream ends with the connection; there is no length to give.
    const std::string head = responseHead(opening, std::nullopt, link.version, false);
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
        if (!display_.empty()) hub_->displays_.Saw(display_, peer_);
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
  std::unique_ptr<EventHub::Place> place_;  // before hub_ goes
  EventHub::Key key_;
  EventHub::Feed first_;
  std::string display_, peer_;
  DisplayList::Hold listed_;  // for as long as the stream is open
};

// A "/now?wait=S" whose client already holds the current feed.
class LongPoll final : public Deferred {
 public:
  LongPoll(std::shared_ptr<EventHub> hub, std::unique_ptr<EventHub::Place> place, EventHub::Key key,
           EventHub::Feed current, int seconds)
      : hub_(std::move(hub)), place_(std::move(place)), key_(std::move(key)), current_(std::move(current)),
        seconds_(seconds) {}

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
  std::unique_ptr<EventHub::Place> place_;
  EventHub::Key key_;
  EventHub::Feed current_;
  int seconds_;
};

namespace {

HttpAnswer refusal(std::string_view body) {
  HttpAnswer a;
  a.status = 503;
  a.fixed = body;
  a.retryAfter = kRetryAfterSeconds;
  a.close = true;
  return a;
}

}  // namespace

HttpAnswer EventHub::stream(Key key, std::string display, std::string peer) {
  auto place = admit(peer, true);
  if (!place) return refusal(kTooManyStreams);
  Feed first = build(key);
  // A display that stays connected is shown as long as it is, whatever else registers meanwhile.
  DisplayList::Hold listed;
  if (!display.empty()) listed = displays_.Connected(display, peer);
  HttpAnswer a;
  a.deferred = std::make_shared<EventStream>(shared_from_this(), std::move(place), std::move(key), std::move(first),
                                             std::move(display), std::move(peer), std::move(listed));
  return a;
}

HttpAnswer EventHub::longPoll(Key key, std::string tag, int seconds, uint64_t gen, const std::string& peer) {
  auto place = admit(peer, false);
  if (!place) return refusal(kTooManyWaiters);
  Feed current;
  current.tag = std::move(tag);
  current.gen = gen;
  HttpAnswer a;
  a.deferred =
      std::make_shared<LongPoll>(shared_from_this(), std::move(place), std::move(key), std::move(current), seconds);
  return a;
}

}  // namespace vantro
