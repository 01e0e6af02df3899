/*
 * Follows an MPD daemon with one coroutine per Session and turns its status and song answers into
 * a Track for the sink. MpdSource keeps the state that threads share under mu; a Session reaches
 * it only through publish, where the generation number drops what a replaced session still sends.
 * Control runs the other way: control() posts arguments to the session's strand, which ends the
 * idle wait so that the coroutine sends them and then reads the state afresh. fetchCover() takes
 * only the server and password from that state and blocks its caller on a separate connection.
 */
#include "sources/mpd/mpd_source.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mpd/albumart.h>
#include <mpd/async.h>
#include <mpd/binary.h>
#include <mpd/connection.h>
#include <mpd/parser.h>
#include <mpd/password.h>
#include <mpd/readpicture.h>

#include "platform/log.h"
#include "sources/mpd/mpd_protocol.h"
#include "sources/mpd/mpd_settings.h"

namespace vantro {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bounds one wait for the socket, not a whole answer: each read or write gets the full time again.
constexpr auto kAnswerTimeout = 10s;
constexpr auto kConnectTimeout = 5s;
// The back-off doubles from here: 500 ms, 1 s, 2 s, 4 s, then 8 s for as long as the daemon stays
// away.
constexpr auto kFirstRetry = 500ms;
constexpr auto kLastRetry = 8s;
// Larger chunks than MPD's 8 KiB default: a cover in a few round trips.
constexpr unsigned kChunk = 65536;

const char* const kRefused = "MPD refused the password";
const char* const kNeedsPassword = "MPD asks for a password";
const char* const kNotConnected = "MPD is not connected";

// The connection ended or cannot go on; what carries the text for the feed.
struct Lost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One answer: its pairs, and the server's error when it ended in "ACK".
struct Answer {
  MpdPairs pairs;
  bool woken = false;  // an idle that was interrupted before any line came
  int ack = -1;        // the error number of "ACK [n@i]"
  std::string message;
};

}  // namespace

// The coroutine and every posted handler hold a shared_ptr to the session, so it outlives the
// source's own pointer until run() returns. The source is held weakly, so a session that is still
// running does not keep it alive.
struct MpdSource::Session : std::enable_shared_from_this<MpdSource::Session> {
  using Strand = asio::strand<asio::io_context::executor_type>;

  Session(asio::io_context& io, std::weak_ptr<MpdSource> owner, uint64_t gen, MpdAddress addr, std::string password)
      : strand(asio::make_strand(io)),
        owner(std::move(owner)),
        gen(gen),
        addr(std::move(addr)),
        password(std::move(password)) {}

  Strand strand;
  const std::weak_ptr<MpdSource> owner;
  const uint64_t gen;
  const MpdAddress addr;
  const std::string password;

  // Only touched on the strand.
  bool stopped = false;
  std::deque<std::vector<std::string>> commands;
  // Both pointers lead to objects that live in the coroutine's frames, so they are reset before
  // those objects go; a null one means there is nothing of that kind to cancel.
  asio::generic::stream_protocol::socket* desc = nullptr;  // while connected
  asio::steady_timer* pause = nullptr;             // while waiting to retry
  mpd_async* async = nullptr;

  // The lambda's self keeps the session alive while run() is suspended, as the coroutine itself
  // holds only a plain this. The session must therefore already be owned by a shared_ptr.
  void begin() {
    asio::co_spawn(strand, [self = shared_from_this()] { return self->run(); }, asio::detached);
  }

  // May be called from another thread and returns at once; the coroutine notices stopped when it
  // next resumes.
  void end() {
    asio::post(strand, [self = shared_from_this()] {
      self->stopped = true;
      self->wake();
    });
  }

  void send(std::vector<std::string> args) {
    asio::post(strand, [self = shared_from_this(), args = std::move(args)]() mutable {
      // A command that arrives between connections is dropped, not kept for the next one.
      if (self->stopped || !self->desc) return;
      self->commands.push_back(std::move(args));
      self->wake();
    });
  }

  // Interrupts the wait under way: idle, an answer, or the back-off.
  void wake() {
    if (desc) desc->cancel();
    if (pause) pause->cancel();
  }

  void publish(Track t, bool connected) {
    if (auto o = owner.lock()) o->publish(gen, std::move(t), connected);
  }

  asio::awaitable<void> run() {
    auto retry = kFirstRetry;
    // Cleared once a connection was followed, so the next loss is logged even when its words are
    // the same.
    std::string said;  // the last failure logged, so a daemon that stays away is logged once
    while (!stopped) {
      bool reached = false;
      std::string why;
      try {
        co_await connection(reached);
      } catch (const Lost& e) {
        why = e.what();
      } catch (const std::exception& e) {
        why = "Cannot reach MPD at " + addr.text() + " (" + e.what() + ")";
      }
      // An ended session leaves without publishing, so the "stopped" text thrown by io() never
      // reaches the feed.
      if (stopped) break;
      // A daemon that was followed is tried again soon; one that refuses
      // (a wrong password) is asked ever less often.
      if (reached) {
        retry = kFirstRetry;
        said.clear();
      }
      publish(newTrack("mpd", why), false);
      if (why != said) logLine("MPD: " + why);
      said = why;

      asio::steady_timer timer(strand, retry);
      pause = &timer;
      // as_tuple turns the cancel from wake() into a result instead of an exception; the loop
      // condition then sees stopped. Only end() cuts this wait short, because send() returns early
      // without a socket.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      pause = nullptr;
      retry = std::min<std::chrono::milliseconds>(retry * 2, kLastRetry);
    }
  }

  // Opens the socket, of whichever kind the address names.
  asio::awaitable<asio::generic::stream_protocol::socket> open() {
    const std::string cannot = "Cannot reach MPD at " + addr.text();
    // One timer covers both steps below: a lookup that takes 2 s leaves 3 s for connecting.
    asio::steady_timer timer(strand, kConnectTimeout);
    if (addr.local) {
      asio::local::stream_protocol::socket s(strand);
      auto r = co_await (s.async_connect(asio::local::stream_protocol::endpoint(addr.host),
                                         asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Index 0 means the connect finished before the timer; the error code inside it must then be
      // clear as well.
      if (r.index() != 0 || std::get<0>(std::get<0>(r))) throw Lost(cannot);
      co_return asio::generic::stream_protocol::socket(std::move(s));
    }
    asio::ip::tcp::resolver resolver(strand);
    auto found = co_await (resolver.async_resolve(addr.host, std::to_string(addr.port), asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (found.index() != 0 || std::get<0>(std::get<0>(found))) throw Lost(cannot);
    const auto endpoints = std::get<1>(std::get<0>(found));
    asio::ip::tcp::socket s(strand);
    auto r = co_await (asio::async_connect(s, endpoints, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) throw Lost(cannot);
    // Commands are short lines, so they are sent at once instead of being held back to fill a
    // packet.
    s.set_option(asio::ip::tcp::no_delay(true));
    co_return asio::generic::stream_protocol::socket(std::move(s));
  }

  // Runs one connection from the greeting until it is lost, and leaves by throwing Lost or another
  // exception unless stopped. reached turns true only after a complete status and song, so a
  // refused password does not reset the back-off in run().
  asio::awaitable<void> connection(bool& reached) {
    // libmpdclient reads and writes the socket and closes it; Asio only
    // waits until it can move.
    struct Owned {
      Session& s;
      asio::generic::stream_protocol::socket d;
      Owned(Session& s, asio::generic::stream_protocol::socket socket) : s(s), d(std::move(socket)) {
        d.non_blocking(true);
        s.async = mpd_async_new(static_cast<int>(d.native_handle()));
        s.desc = &d;
      }
      ~Owned() {
        s.desc = nullptr;
        // When mpd_async_new failed there is no second owner, and the destructor of d closes the
        // socket itself.
        if (s.async) {
          // Handed back first, so that only libmpdclient closes it.
          boost::system::error_code ignored;
          d.release(ignored);
          mpd_async_free(s.async);
        }
        s.async = nullptr;
        // What was queued for this connection must not be played out on the next one, perhaps much
        // later.
        s.commands.clear();
      }
    } owned(*this, co_await open());
    if (!async) throw Lost("Cannot reach MPD at " + addr.text());

    const std::string greeting = co_await line();
    if (!greeting.starts_with("OK MPD ")) throw Lost("Cannot reach MPD at " + addr.text() + " (no MPD answers there)");

    if (!password.empty()) {
      command({"password", password});
      const Answer a = co_await answer(false);
      if (a.ack == MPD_SERVER_ERROR_PASSWORD) throw Lost(kRefused);
      if (a.ack >= 0) throw Lost("MPD: " + a.message);
    }

    while (!stopped) {
      // Queued commands go before the status request, so the state published below already
      // includes their effect.
      while (!commands.empty()) {
        std::vector<std::string> c = std::move(commands.front());
        commands.pop_front();
        command(c);
        const Answer a = co_await answer(false);
        if (a.ack >= 0) logLine("MPD: " + c.front() + ": " + a.message);
      }

      // Both requests are sent before either answer is read, which saves a round trip. MPD answers
      // in order, so the first answer belongs to status and the second to currentsong.
      command({"status"});
      command({"currentsong"});
      const Answer status = co_await answer(false);
      const Answer song = co_await answer(false);
      for (const Answer* a : {&status, &song}) {
        // MPD lets a client connect without the rights to read the state, so a missing password
        // shows up only here.
        if (a->ack == MPD_SERVER_ERROR_PERMISSION) throw Lost(password.empty() ? kNeedsPassword : kRefused);
        if (a->ack >= 0) throw Lost("MPD: " + a->message);
      }
      if (!reached) logLine("MPD: following " + addr.text() + " (" + greeting.substr(3) + ")");
      reached = true;
      publish(mpdTrack(status.pairs, song.pairs), true);

      // A change made after the status above is not missed: MPD remembers it and ends this idle at
      // once. The names of the changed parts are not used, since the loop reads everything again.
      command({"idle", "player", "mixer", "options", "playlist"});
      const Answer changed = co_await answer(true);
      if (changed.woken) {
        // Only noidle may be sent while idling; MPD then ends the idle
        // answer (with what changed meanwhile, if anything).
        command({"noidle"});
        // noidle has no answer of its own; this reads the one still owed to idle. Left unread, it
        // would be taken for the answer to the next command.
        co_await answer(false);
      }
    }
  }

  // Only fills libmpdclient's output buffer; the bytes leave when the following answer() calls
  // io(). Commands must have one, two or five parts, as the call is variadic and needs each count
  // spelled out; another count ends the connection like a failed send.
  void command(const std::vector<std::string>& args) {
    // libmpdclient quotes every argument and escapes '"' and '\'.
    bool ok = false;
    switch (args.size()) {
      case 1: ok = mpd_async_send_command(async, args[0].c_str(), nullptr); break;
      case 2: ok = mpd_async_send_command(async, args[0].c_str(), args[1].c_str(), nullptr); break;
      case 5:
        ok = mpd_async_send_command(async, args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
                                    args[4].c_str(), nullptr);
        break;
      default: break;
    }
    if (!ok) throw Lost("Cannot reach MPD at " + addr.text());
  }

  // The feed says the daemon cannot be reached, in the same words however
  // the connection ended (a reset, a refusal, a close), so that a daemon
  // going away changes the feed once; the log keeps the system's reason.
  [[noreturn]] void fail() {
    const mpd_error e = mpd_async_get_error(async);
    // A plain close by MPD gives no reason worth logging, and neither does a failed wait that
    // libmpdclient never saw, where its error is still SUCCESS.
    if (e != MPD_ERROR_CLOSED && e != MPD_ERROR_SUCCESS) {
      const char* m = mpd_async_get_error_message(async);
      if (m && *m) logLine("MPD: the connection to " + addr.text() + " ended (" + m + ")");
    }
    throw Lost("Cannot reach MPD at " + addr.text());
  }

  // Waits until the connection can move on and lets libmpdclient read or
  // write. In idle, returns false when woken for a command or the end.
  asio::awaitable<bool> io(bool idle) {
    for (;;) {
      const int wanted = mpd_async_events(async);
      // Pending output goes first, since MPD cannot answer a command it has not received.
      const bool writing = wanted & MPD_ASYNC_EVENT_WRITE;
      const auto kind = writing ? asio::socket_base::wait_write : asio::socket_base::wait_read;
      boost::system::error_code ec;
      // A command or the end may have come while no wait was under way to
      // be cancelled: idle is not begun on top of it.
      if (stopped) throw Lost("stopped");
      // Tested only when nothing is left to write, so the idle line is fully out before noidle can
      // follow it.
      if (idle && !writing && !commands.empty()) co_return false;
      // Idle may rightly stay silent for hours, so this wait has no time limit; wake() is what
      // ends it early.
      if (idle && !writing) {
        std::tie(ec) = co_await desc->async_wait(kind, asio::as_tuple(asio::use_awaitable));
      } else {
        asio::steady_timer timer(strand, kAnswerTimeout);
        auto r = co_await (desc->async_wait(kind, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) throw Lost("Cannot reach MPD at " + addr.text() + " (no answer)");
        std::tie(ec) = std::get<0>(r);
      }
      // A command queued during an ordinary answer also cancels the wait. The answer is still due,
      // so the loop waits again and the command is sent after it.
      if (ec == asio::error::operation_aborted) {
        if (stopped) throw Lost("stopped");
        if (idle && !commands.empty()) co_return false;
        continue;
      }
      if (ec) fail();
      if (!mpd_async_io(async, writing ? MPD_ASYNC_EVENT_WRITE : MPD_ASYNC_EVENT_READ)) fail();
      co_return true;
    }
  }

  asio::awaitable<std::string> line() {
    for (;;) {
      // The returned text lies in libmpdclient's buffer and is valid only until the next read,
      // hence the copy.
      if (char* l = mpd_async_recv_line(async)) co_return std::string(l);
      if (mpd_async_get_error(async) != MPD_ERROR_SUCCESS) fail();
      co_await io(false);
    }
  }

  // Reads lines up to the closing "OK" or "ACK". With idle set, a wake before the first line
  // returns early with woken set, and the caller must then finish the exchange with noidle.
  asio::awaitable<Answer> answer(bool idle) {
    Answer a;
    std::unique_ptr<mpd_parser, decltype(&mpd_parser_free)> parser(mpd_parser_new(), mpd_parser_free);
    if (!parser) throw Lost("MPD: out of memory");
    bool started = false;
    for (;;) {
      char* l = mpd_async_recv_line(async);
      if (!l) {
        if (mpd_async_get_error(async) != MPD_ERROR_SUCCESS) fail();
        // Once the answer has begun it is read to its end.
        if (!co_await io(idle && !started)) {
          a.woken = true;
          co_return a;
        }
        continue;
      }
      started = true;
      switch (mpd_parser_feed(parser.get(), l)) {
        case MPD_PARSER_PAIR:
          a.pairs.emplace_back(mpd_parser_get_name(parser.get()), mpd_parser_get_value(parser.get()));
          break;
        case MPD_PARSER_SUCCESS:
          co_return a;
        case MPD_PARSER_ERROR:
          // For "ACK [3@0] {password} incorrect password", ack becomes 3 and message "incorrect
          // password". After an "OK" it stays -1, which is why callers test for ack >= 0.
          a.ack = mpd_parser_get_server_error(parser.get());
          if (const char* m = mpd_parser_get_message(parser.get())) a.message = m;
          co_return a;
        default:
          throw Lost("MPD: a malformed answer");
      }
    }
  }
};

MpdSource::MpdSource(asio::io_context& io) : io_(io) {}

// Ending the session posts to its strand, so the io_context must outlive the source.
MpdSource::~MpdSource() { stop(); }

bool MpdSource::enabled(const Config& cfg) const { return !mpdSettings(cfg).Server.empty(); }

void MpdSource::start(const Config& cfg, SourceSink& sink) {
  {
    std::lock_guard lock(mu);
    // Set before the session starts, so that its first report finds the sink.
    sink_ = &sink;
  }
  restart(cfg);
}

void MpdSource::stop() {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(mu);
    old = std::move(session_);
    // Makes publish() drop whatever the old session sends before it notices that it was ended.
    ++gen_;
    connected_ = false;
  }
  if (old) old->end();
}

// The old session may still be winding down while the new one connects; they share nothing but the
// source, where gen_ tells them apart.
void MpdSource::restart(const Config& cfg) {
  const MpdSettings settings = mpdSettings(cfg);
  const std::string& server = settings.Server;
  const std::string& password = settings.Password;
  std::shared_ptr<Session> old, started;
  {
    std::lock_guard lock(mu);
    old = std::move(session_);
    ++gen_;
    server_ = server;
    password_ = password;
    connected_ = false;
    track_ = newTrack("mpd");
    if (!server.empty()) {
      MpdAddress addr = parseMpdAddress(server);
      if (!addr.error.empty()) {
        // No session is started for an unusable address; the stored track carries the reason for
        // refresh() to report.
        track_ = newTrack("mpd", addr.error);
      } else {
        started = std::make_shared<Session>(io_, weak_from_this(), gen_, std::move(addr), password);
        session_ = started;
      }
    }
  }
  if (old) old->end();
  if (started) started->begin();
}

bool MpdSource::apply(const Config& before, const Config& after) {
  if (mpdSettings(before) == mpdSettings(after)) return false;
  if (enabled(after)) {
    restart(after);
  } else {
    stop();
  }
  return true;
}

void MpdSource::publish(uint64_t gen, Track track, bool connected) {
  SourceSink* sink;
  {
    std::lock_guard lock(mu);
    if (gen != gen_) return;
    connected_ = connected;
    track_ = std::move(track);
    trackAt_ = std::chrono::steady_clock::now();
    sink = sink_;
    // Copied back so that the sink is called without mu held; a sink that calls into the source
    // would otherwise deadlock.
    track = track_;
  }
  if (sink) sink->report(std::move(track));
}

// A track stored at 10 s and read 3 s later gives 13 s, but no more than its duration. A duration
// of 0 sets no limit. The stored track is left unchanged, so repeated calls do not add up.
Track MpdSource::trackNow() const {
  Track t = track_;
  if (t.State == "playing") {
    t.Position += std::chrono::duration<double>(std::chrono::steady_clock::now() - trackAt_).count();
    if (t.Duration > 0) t.Position = std::min(t.Position, t.Duration);
  }
  return t;
}

void MpdSource::refresh(const Config&, SourceSink& sink) {
  Track t;
  {
    std::lock_guard lock(mu);
    t = trackNow();
  }
  sink.report(std::move(t));
}

std::string MpdSource::status(const Track& stored) const { return stored.Error ? *stored.Error : stored.State; }

// An empty result means the command was handed over, not that MPD accepted it: a later refusal
// appears only in the log. The zone is ignored.
std::string MpdSource::control(const std::string&, const std::string& action, std::optional<int64_t> value) {
  std::shared_ptr<Session> session;
  Track now;
  {
    std::lock_guard lock(mu);
    if (!connected_ || !session_) return kNotConnected;
    session = session_;
    now = track_;
  }
  MpdCommand c = mpdControl(action, value, now);
  if (!c.error.empty()) return c.error;
  session->send(std::move(c.args));
  return {};
}

std::optional<std::string> MpdSource::fetchCover(const std::string& url, std::chrono::milliseconds timeout,
                                                 size_t maxBytes) const {
  // Copied under the lock, because the network calls below may block for long and must not hold up
  // publish().
  std::string server, password;
  {
    std::lock_guard lock(mu);
    server = server_;
    password = password_;
  }
  const MpdAddress addr = parseMpdAddress(server);
  if (server.empty() || !addr.error.empty()) return std::nullopt;
  // libmpdclient reads a timeout of 0 as its own default, so at least 1 ms is passed. The port has
  // no meaning for a socket path.
  std::unique_ptr<mpd_connection, decltype(&mpd_connection_free)> c(
      mpd_connection_new(addr.host.c_str(), addr.local ? 0 : addr.port,
                         static_cast<unsigned>(std::max<int64_t>(timeout.count(), 1))),
      mpd_connection_free);
  if (!c || mpd_connection_get_error(c.get()) != MPD_ERROR_SUCCESS) return std::nullopt;
  if (!password.empty() && !mpd_run_password(c.get(), password.c_str())) return std::nullopt;
  std::vector<char> chunk(kChunk);
  if (!mpd_run_binarylimit(c.get(), kChunk)) {
    // An older MPD keeps its 8 KiB chunks, which fit the buffer all the same.
    if (!mpd_connection_clear_error(c.get())) return std::nullopt;
  }

  // Reads a picture chunk by chunk; nothing when there is none, it is too
  // large, or the connection fails.
  auto read = [&](auto run) -> std::optional<std::string> {
    std::string picture;
    for (;;) {
      // The bytes collected so far are the next offset. A picture of 150000 bytes comes as 65536,
      // 65536 and 18928, and a fourth call at offset 150000 returns 0 and ends the loop.
      const int n = run(c.get(), url.c_str(), static_cast<unsigned>(picture.size()), chunk.data(), chunk.size());
      if (n < 0) {
        // An error reported by MPD, such as a missing file, can be cleared and leaves the
        // connection usable; a broken connection keeps its error, which the check between the two
        // reads relies on.
        mpd_connection_clear_error(c.get());
        return std::nullopt;
      }
      if (n == 0) break;
      // Checked before appending, so the result never exceeds maxBytes; a picture of exactly that
      // size passes.
      if (picture.size() + static_cast<size_t>(n) > maxBytes) return std::nullopt;
      picture.append(chunk.data(), static_cast<size_t>(n));
    }
    // A song without an embedded picture ends at the first call with 0 bytes, which counts as
    // none, so albumart is tried next.
    if (picture.empty()) return std::nullopt;
    return picture;
  };
  if (auto inside = read(mpd_run_readpicture)) return inside;
  if (mpd_connection_get_error(c.get()) != MPD_ERROR_SUCCESS) return std::nullopt;
  return read(mpd_run_albumart);
}

}  // namespace vantro
