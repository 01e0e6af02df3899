#pragma once
// Pushed and deferred answers: the event stream of the feed ("/events"), long
// polls of "/now", and the validators that let a client skip an unchanged
// answer.
//
// The hub learns from the App that the feed may have changed (a generation
// counter and a poke), rebuilds the feed once per distinct query on its own
// strand and hands each watcher the new bytes when they differ from the last
// ones it got. Streams and long polls are counted per client address and in
// all, so that no one client can take every place or every descriptor. A watcher holds at most one pending feed: a newer one replaces
// it, so a slow reader costs one feed, never a queue.
//
// Lock: `mu` guards the watchers, the kept feeds and the counts; nothing is
// called out under it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "core/app.h"
#include "web/display_list.h"
#include "web/http.h"

namespace vantro {

// What a feed follows: the query values /now reads and the Host it is built
// for. A Host the feed cannot use shapes nothing (the machine's own address
// is used instead), so it is kept as "" and all such requests share one feed.
struct FeedQuery {
  std::string source;  // lower-cased
  std::string zone, host;
  bool ascii = false;
  bool operator==(const FeedQuery&) const = default;
};

// Builds the feed of a query as /now builds it; the routes, which own the
// hub, lend it theirs.
using FeedBuilder = std::function<std::string(const FeedQuery&)>;

// What the listener lends an answer that is written later: the socket, the
// request's protocol version, and the connection's deadline (passing it
// closes the socket).
struct Link {
  boost::asio::ip::tcp::socket& sock;
  unsigned version = 11;
  bool head = false;
  std::function<void(std::chrono::steady_clock::duration)> expiresAfter;
  std::function<void()> expiresNever;
};

// An answer that takes the connection for a while. run() goes on the
// connection's strand; it gives the answer the listener then writes as any
// other, or nothing when it wrote (or gave up) on its own and the connection
// is to be closed.
class Deferred {
 public:
  virtual ~Deferred() = default;
  virtual boost::asio::awaitable<std::optional<HttpAnswer>> run(Link link) = 0;
};

// The validator of an answer: "\"<16 hex digits>\"" of its bytes. With
// feedLike, the values of every "updated" member are left out of the hash
// (they tell when the answer was built, not what it says), and the tag is
// weak (W/ before it): two such answers are equal in meaning, not in bytes.
std::string entityTag(std::string_view bytes, bool feedLike);

// Whether an If-None-Match value (a list of tags, or *) names tag; weak
// comparison, as conditional GETs use.
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view tag) noexcept;

// The long poll's wait in seconds from the "wait" query value: 0 when absent,
// malformed or not positive, at most 60.
int longPollSeconds(std::string_view text) noexcept;

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  // What a watcher follows: the feed of one query, built for one Host.
  using Key = FeedQuery;
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Watcher;
  class Place;

  // Feeds of app's track, built by build; streams and long polls keep
  // displays up to date.
  EventHub(NowPlaying& app, DisplayList& displays, FeedBuilder build, boost::asio::io_context& io);
  ~EventHub();

  // Called after each report that may change the feed (the App's feed listener); cheap,
  // any thread, no lock of the caller's held.
  void poke();

  // "/events": the stream for key (of a known source), or a 503 answer when the client's address
  // or the server is at its limit. display and peer name the display to keep
  // online while connected; peer is also what the limit counts by.
  HttpAnswer stream(Key key, std::string display, std::string peer);
  // "/now?wait=S" whose If-None-Match names the current feed: waits up to
  // seconds for a feed of another tag, or a 503 answer at a limit as above.
  // gen: the feed generation read before the client's tag was checked.
  HttpAnswer longPoll(Key key, std::string tag, int seconds, uint64_t gen, const std::string& peer);

  // Open streams and parked long polls now.
  size_t streams() const;
  size_t waiters() const;

  // How many streams and long polls may be open, in all and from one
  // address. Set from the descriptor limit at construction: they never take
  // more than what is left once a share is kept for /health, the sources'
  // own connections and files. The totals may be lowered for tests through
  // the environment (VANTRO_EVENTS_MAX, VANTRO_WAITERS_MAX).
  struct Limits {
    size_t streams = 256, streamsPerPeer = 16;
    size_t waiters = 1024, waitersPerPeer = 64;
    size_t both = 0;  // streams and waiters together
  };
  // Limits for a process allowed `descriptors` open files and sockets.
  static Limits limitsFor(size_t descriptors, size_t streams, size_t waiters) noexcept;
  Limits limits;

  // Heartbeat period and per-event write deadline; the first may be lowered
  // for tests through the environment (VANTRO_EVENTS_HEARTBEAT_MS).
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::milliseconds writeDeadline{10000};

  // The "/now" answer for key (bytes and weak tag), and the generation it was
  // built at or after.
  struct Feed {
    std::shared_ptr<const std::string> bytes;
    std::string tag;
    uint64_t gen = 0;
    std::chrono::steady_clock::time_point built;
  };
  // Builds the feed anew (and keeps it for current()).
  Feed build(const Key& key);
  // The feed as kept when built at the current generation less than a
  // second ago, else build(key): a repeated request, and above all a
  // conditional one, then costs a lookup and no rebuild.
  Feed current(const Key& key);

 private:
  friend class EventStream;
  friend class LongPoll;
  struct Group;
  std::shared_ptr<Watcher> watch(const Key& key, const Feed& first, std::function<void()> wake);
  void unwatch(const std::shared_ptr<Watcher>& w);
  // Takes the watcher's pending feed, if any.
  std::shared_ptr<const std::string> take(Watcher& w);
  void rebuild();
  // A place for one stream or long poll from peer, null when a limit is reached.
  std::unique_ptr<Place> admit(const std::string& peer, bool stream);
  void release(const std::string& peer, bool stream) noexcept;

  NowPlaying& app_;
  DisplayList& displays_;
  const FeedBuilder build_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::atomic<bool> scheduled_{false};

  mutable std::mutex mu;
  // Watchers by the query they follow: a feed change builds each distinct
  // answer once, however many wait for it.
  std::unordered_map<Key, Group, KeyHash> groups;
  size_t watching_ = 0;
  // The newest feed of each recent query.
  std::unordered_map<Key, Feed, KeyHash> kept;
  struct PeerCount {
    size_t streams = 0, waiters = 0;
  };
  std::unordered_map<std::string, PeerCount> peers;
  size_t streams_ = 0, waiters_ = 0;
};

}  // namespace vantro
