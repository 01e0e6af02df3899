// The client over real loopback sockets against a small Core of our own:
// registration, reconnection, keep-alive pings, the message size limit,
// stopping, and whole messages from many writers. Timings are shortened.
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <set>
#include <thread>

#include "sources/roon/fixture.h"
#include "core/runtime.h"

namespace vantro {
namespace {

using namespace vantro::testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using wsStream = websocket::stream<tcp::socket>;

// Reads one whole websocket message. Both a closed connection and a message that is not MOO end in
// an exception, which is how the scripts below leave their loops.
mooMessage readMOO(wsStream& ws) {
  beast::flat_buffer buf;
  ws.read(buf);
  auto m = parseMOO(beast::buffers_to_string(buf.data()));
  if (!m) throw std::runtime_error("not MOO");
  return *m;
}

// A null body sends a message with its header only.
void sendMOO(wsStream& ws, const std::string& first, const std::string& id, const json* body = nullptr) {
  ws.binary(true);
  ws.write(asio::buffer(encodeMOO(first, id, body)));
}

// Answers info, register and subscribe_zones as a Core would; returns the subscription's id.
std::string registerSession(wsStream& ws, const json& zones) {
  // The order is fixed: each answer leads the client to its next request, so a script must call
  // this before it expects anything else. The id "0" holds for every new connection, as the client
  // starts counting again.
  auto info = readMOO(ws);
  EXPECT_EQ(info.Name, "info");
  EXPECT_EQ(info.RequestID, "0");
  const json infoBody = {{"core_id", "core-x"}, {"display_name", "Loop Core"}};
  sendMOO(ws, "MOO/1 COMPLETE Success", info.RequestID, &infoBody);
  auto reg = readMOO(ws);
  EXPECT_EQ(reg.Name, "register");
  // The client stores this token in roon.json under the core_id; the first test reads it back from
  // there.
  const json regBody = {{"core_id", "core-x"}, {"display_name", "Loop Core"}, {"token", "tok-x"}};
  sendMOO(ws, "MOO/1 CONTINUE Registered", reg.RequestID, &regBody);
  auto sub = readMOO(ws);
  EXPECT_EQ(sub.Name, "subscribe_zones");
  const json subBody = {{"zones", zones}};
  sendMOO(ws, "MOO/1 CONTINUE Subscribed", sub.RequestID, &subBody);
  return sub.RequestID;
}

// Accepts connections one after the other on 127.0.0.1 and runs the script
// for each (its number counts from 0) on the server's own thread.
class loopCore {
 public:
  using Script = std::function<void(wsStream&, int index)>;
  explicit loopCore(Script s) : script_(std::move(s)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // Port 0 lets the system choose a free port, which is read back below so that tests can run
    // side by side.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The thread starts last, once the acceptor is listening, so a client may connect as soon as
    // the constructor returns.
    thread_ = std::thread([this] { run(); });
  }
  ~loopCore() {
    // This has to be set before the descriptor is read and the accept is woken. Otherwise run
    // could take the waking connection for a client and start a script on it.
    stopping_ = true;
    // End the session that may still be open, then wake the blocking accept.
    if (int fd = activeFd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    try {  // wake the blocking accept
      asio::io_context io;
      tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), static_cast<asio::ip::port_type>(port_)});
    } catch (...) {
    }
    thread_.join();
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  void run() {
    for (int i = 0; !stopping_; ++i) {
      tcp::socket sock(io_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      ++accepted_;
      // The descriptor is stored before stopping_ is looked at, while the destructor sets
      // stopping_ before it reads the descriptor. Whichever comes first, one of the two sees the
      // other and shuts the session down, so join cannot hang on a script's read.
      activeFd_ = sock.native_handle();
      if (stopping_) ::shutdown(activeFd_, SHUT_RDWR);
      try {
        wsStream ws(std::move(sock));
        ws.accept();
        script_(ws, i);
      } catch (const std::exception&) {
        // The client went away: wait for the next one.
      }
      activeFd_ = -1;
    }
  }

  // Must stay above acceptor_, which is built from it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  Script script_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> activeFd_{-1};
  std::thread thread_;
};

// Drains a connection until the client closes it.
void drain(wsStream& ws) {
  // Leaves only by the exception that readMOO throws. Reading also lets Beast answer pings and the
  // closing handshake, which it does only during a read.
  for (;;) readMOO(ws);
}

class RoonClientNet : public FolderAndLog {
 protected:
  void SetUp() override {
    FolderAndLog::SetUp();
    rt.start();
    impl = std::make_shared<RoonClient::Impl>(rt.io, dir.string(), 0s);
    // The times are shortened before Start; a test that needs others sets them at its beginning,
    // also before Start.
    impl->t.retryWait = 100ms;
    impl->t.connectLimit = 2000ms;
    impl->SetOnChange([this] { ++notices; });
  }
  void TearDown() override {
    // A test's loopCore is already gone here, so the client may be busy reconnecting. It is
    // stopped before the folder and the log are taken down.
    impl->Stop();
    FolderAndLog::TearDown();
  }

  // Waits (bounded) until pred holds.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return pred();
  }

  // Declared before impl, which uses its io, so the client is destroyed first.
  Runtime rt{2, 1};
  std::shared_ptr<RoonClient::Impl> impl;
  std::atomic<int> notices{0};
};

// One playing zone without an image or a volume. Tests rely on both gaps: ArtworkURL stays empty,
// and a volume command is refused.
const json kZones = json::array({{{"zone_id", "z1"},
                                  {"display_name", "Loop"},
                                  {"state", "playing"},
                                  {"now_playing", {{"three_line", {{"line1", "Song"}, {"line2", "Band"}}}}}}});

TEST_F(RoonClientNet, RegistersFollowsAndReconnectsAfterADrop) {
  // Counts completed registrations, whereas accepted also counts connections that never get that
  // far.
  std::atomic<int> sessions{0};
  loopCore core([&](wsStream& ws, int index) {
    registerSession(ws, kZones);
    ++sessions;
    if (index == 0) {
      // The first session is dropped by the Core without a close handshake.
      std::this_thread::sleep_for(200ms);
      beast::get_lowest_layer(ws).close();
      return;
    }
    drain(ws);
  });
  // The blanks around the address must be trimmed, as the log line checked below shows it without
  // them.
  impl->Start("", "  " + core.address() + "  ");
  ASSERT_TRUE(waitFor([&] { return impl->Track("").Title == "Song"; }));
  EXPECT_EQ(impl->Track("").Zone, "Loop");
  EXPECT_EQ(impl->Track("").ArtworkURL, "");
  EXPECT_TRUE(logHas("Roon: Connecting to Roon Core at " + core.address() + "\u2026"));
  EXPECT_TRUE(logHas("Roon: Connected to Loop Core"));
  // A configured address is dialled without any discovery pass.
  EXPECT_FALSE(logHas("Roon: Looking for a Roon Core\u2026"));
  EXPECT_EQ(json::parse(slurp(dir / "roon.json"))["tokens"]["core-x"], "tok-x");

  // After the drop: the can't-reach status, then a new session with ids from 0 again.
  ASSERT_TRUE(waitFor([&] { return logHas("Roon: Can't reach the Roon Core at " + core.address() + ", retrying\u2026"); }));
  ASSERT_TRUE(waitFor([&] { return sessions == 2 && impl->Track("").Title == "Song"; }));
  EXPECT_EQ(impl->Status(), "Connected to Loop Core");
  EXPECT_GT(notices.load(), 3);
}

TEST_F(RoonClientNet, ConnectFailureIsRetried) {
  // A port that nobody listens on: bind one, remember it, close it.
  int port;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  const std::string where = "127.0.0.1:" + std::to_string(port);
  impl->Start("", where);
  ASSERT_TRUE(waitFor([&] { return impl->Status() == "Can't reach the Roon Core at " + where + ", retrying\u2026"; }));
  ASSERT_TRUE(waitFor([&] { return logHas("Roon: ws://" + where + "/api: Connection refused"); }));
  // It keeps trying the configured address.
  const size_t mark = logSize();
  // Only lines written after the mark count, so a match proves a new attempt and not the first
  // one.
  ASSERT_TRUE(waitFor([&] {
    for (auto& l : logSince(mark))
      if (l == "Roon: Connecting to Roon Core at " + where + "\u2026") return true;
    return false;
  }));
  Track tr = impl->Track("");
  EXPECT_EQ(tr.State, "not_running");
  EXPECT_TRUE(tr.Error && !tr.Error->empty());
}

TEST_F(RoonClientNet, HandshakeThatNeverAnswersTimesOut) {
  asio::io_context io;
  // The system completes TCP connections for a listening socket even if accept is never called.
  // The client thus connects, sends its handshake and waits in vain, so the limit has to cover the
  // handshake as well.
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string where = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  impl->t.connectLimit = 300ms;
  impl->Start("", where);
  ASSERT_TRUE(waitFor([&] { return logHas("Roon: ws://" + where + "/api: timed out"); }));
  EXPECT_TRUE(waitFor([&] { return impl->Status() == "Can't reach the Roon Core at " + where + ", retrying\u2026"; }));
}

TEST_F(RoonClientNet, UnansweredPingClosesWithGoingAway) {
  // The ping goes out after 200 ms and fails 200 ms later, well within the 1000 ms in which the
  // Core reads nothing.
  impl->t.pingEvery = 200ms;
  impl->t.pingLimit = 200ms;
  std::mutex m;
  std::optional<websocket::close_reason> reason;
  loopCore core([&](wsStream& ws, int index) {
    if (index > 0) return drain(ws);
    // Read nothing for a while, so the client's ping goes unanswered.
    std::this_thread::sleep_for(1000ms);
    try {
      drain(ws);
    } catch (const beast::system_error&) {
      // The reason is known once the closing frame has been read. It is copied under the lock
      // because the test thread polls it, and the exception goes on to run, which then accepts the
      // next connection.
      std::lock_guard lock(m);
      reason = ws.reason();
      throw;
    }
  });
  impl->Start("", core.address());
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(m);
    return reason.has_value();
  }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(reason->code, websocket::close_code::going_away);
    EXPECT_EQ(std::string(reason->reason.c_str()), "ping failed");
  }
  // The log says why the session ended, not that the Core closed it.
  EXPECT_TRUE(waitFor([&] { return logHas("Roon: keep-alive ping to the Roon Core failed: no answer within 200 ms"); }));
  EXPECT_FALSE(logHas("Roon: the Roon Core closed the connection"));
  // And the client comes back.
  EXPECT_TRUE(waitFor([&] { return core.accepted() >= 2; }));
}

TEST_F(RoonClientNet, AnsweredPingsKeepTheSession) {
  impl->t.pingEvery = 50ms;
  impl->t.pingLimit = 500ms;
  loopCore core([&](wsStream& ws, int) {
    registerSession(ws, kZones);
    drain(ws);  // reading answers the pings
  });
  impl->Start("", core.address());
  ASSERT_TRUE(waitFor([&] { return impl->Status() == "Connected to Loop Core"; }));
  // A first ping left unanswered would fail after 50 + 500 = 550 ms, so a session still alive
  // after 600 ms shows that pings are answered.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(core.accepted(), 1);
  EXPECT_EQ(impl->Status(), "Connected to Loop Core");
}

TEST_F(RoonClientNet, OversizedMessageEndsTheSession) {
  loopCore core([&](wsStream& ws, int index) {
    const std::string sub = registerSession(ws, kZones);
    if (index == 0) {
      // Exactly at the limit: accepted (and dropped as not MOO), the session goes on.
      ws.write(asio::buffer(std::string(16 * 1024 * 1024, 'x')));
      // The answer to this request proves that the client has got past the large message and still
      // serves the connection.
      sendMOO(ws, "MOO/1 REQUEST com.roonlabs.ping:1/ping", "77");
      // The client may send messages of its own in between, so everything up to id 77 is skipped.
      auto pong = readMOO(ws);
      while (pong.RequestID != "77") pong = readMOO(ws);
      EXPECT_EQ(pong.Name, "Success");
      // One byte over: the client ends the session.
      ws.write(asio::buffer(std::string(16 * 1024 * 1024 + 1, 'x')));
    }
    drain(ws);
  });
  impl->Start("", core.address());
  // The longer limit allows for two messages of 16 MiB each passing through the socket.
  ASSERT_TRUE(waitFor([&] { return logHas("Roon: a message from the Roon Core was larger than 16 MiB"); }, 20000ms));
  EXPECT_TRUE(waitFor([&] { return core.accepted() == 2 && impl->Status() == "Connected to Loop Core"; }));
}

TEST_F(RoonClientNet, StopClosesAtOnceAndStaysQuiet) {
  std::atomic<bool> ended{false};
  loopCore core([&](wsStream& ws, int) {
    try {
      registerSession(ws, kZones);
      drain(ws);
    } catch (...) {
      // The end of the session is noted before the exception goes on to run.
      ended = true;
      throw;
    }
  });
  impl->Start("", core.address());
  // The status changes before its log line is written.
  ASSERT_TRUE(waitFor([&] { return logHas("Roon: Connected to Loop Core"); }));
  // The mark is set after the last expected line, so the final check proves that neither Stop nor
  // the end of the session writes anything to the log.
  const size_t mark = logSize();
  impl->Stop();
  EXPECT_EQ(impl->Status(), "Off");
  EXPECT_EQ(impl->Track("").State, "not_running");
  EXPECT_EQ(impl->Track("").Error, "Off");
  EXPECT_EQ(impl->Control("", "play", std::nullopt), "Roon is not connected");
  EXPECT_TRUE(waitFor([&] { return ended.load(); }, 2000ms));
  std::this_thread::sleep_for(300ms);  // longer than the retry wait
  EXPECT_EQ(impl->Status(), "Off");
  EXPECT_EQ(core.accepted(), 1);
  EXPECT_EQ(logSince(mark), std::vector<std::string>{});
}

TEST_F(RoonClientNet, RestartMovesToTheNewAddress) {
  loopCore first([&](wsStream& ws, int) {
    registerSession(ws, kZones);
    drain(ws);
  });
  loopCore second([&](wsStream& ws, int) {
    // This Core has no zones, so a track left over from the first one would show in the final
    // check.
    registerSession(ws, json::array());
    drain(ws);
  });
  impl->Start("", first.address());
  ASSERT_TRUE(waitFor([&] { return impl->Track("").Title == "Song"; }));
  impl->Start("", second.address());
  ASSERT_TRUE(waitFor([&] { return second.accepted() == 1 && impl->Status() == "Connected to Loop Core"; }));
  // Twice the retry wait, long enough for a leftover loop to dial the first Core again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first.accepted(), 1);
  EXPECT_EQ(impl->Track("").State, "stopped");
}

TEST_F(RoonClientNet, ManyWritersSendWholeMessages) {
  constexpr int kThreads = 4, kEach = 50;
  // Declared before core, like got, because the Core's thread uses both until core is destroyed.
  std::mutex m;
  std::vector<mooMessage> got;
  loopCore core([&](wsStream& ws, int) {
    registerSession(ws, kZones);
    for (;;) {
      auto msg = readMOO(ws);
      std::lock_guard lock(m);
      got.push_back(msg);
    }
  });
  impl->Start("", core.address());
  ASSERT_TRUE(waitFor([&] { return impl->Track("").Title == "Song"; }));
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i)
    writers.emplace_back([&, i] {
      // Odd threads seek, which reaches the Core and returns an empty text. Even threads ask for a
      // volume the zone lacks and are refused before anything is sent.
      for (int k = 0; k < kEach; ++k) EXPECT_EQ(impl->Control("", i % 2 ? "seek" : "volume", k), i % 2 ? "" : "This Roon zone has no adjustable volume");
    });
  for (auto& w : writers) w.join();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(m);
    // Two of the four threads send 50 messages each, so 100 must arrive. If two writes were mixed,
    // readMOO would throw, the session would end and the count would fall short.
    return got.size() == size_t(kThreads / 2 * kEach);
  }));
  std::set<std::string> ids;
  std::lock_guard lock(m);
  for (auto& msg : got) {
    EXPECT_EQ(msg.Name, "seek");
    EXPECT_TRUE(json::parse(msg.Body).contains("seconds"));
    ids.insert(msg.RequestID);
  }
  // Equal sizes mean that no request id was given out twice, although the threads drew them at the
  // same time.
  EXPECT_EQ(ids.size(), got.size());
}

}  // namespace
}  // namespace vantro
