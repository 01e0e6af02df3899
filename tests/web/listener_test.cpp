// The HTTP listener: the request reader's limits fed byte by byte or in
// bulk, and over a real loopback socket the answer head written by hand,
// keep-alive across HTTP versions, refusals, and a handler that throws.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "web/routes.h"
#include "sources/source_list.h"
#include "web/listener.h"
#include "core/runtime.h"
#include "core/app.h"
#include "support/tempdir.h"
#include "support/settings.h"

namespace vantro {
namespace {

// Binding to port 0 makes the kernel pick an unused port, and getsockname reads back which one.
// The socket is closed before returning, so the number is only a hint that was free a moment ago,
// not a reservation.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// One client connection with blocking reads bounded by a receive timeout.
class Client {
 public:
  // A constructor cannot use ASSERT_*, which returns from a void function, so the outcome of
  // connect is kept for the test to check through connected().
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Five seconds for each blocked read or write: a server that never answers fails the test
    // instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Meant for small requests that fit one write. A failed ASSERT here returns from send only; the
  // test itself runs on.
  void send(const std::string& s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Sends as much as the server reads: it may answer and close before the end.
  void sendAll(const std::string& s) {
    for (size_t at = 0; at < s.size();) {
      // Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise
      // SIGPIPE and end the whole test process.
      const ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  // One answer: the head, and as many body bytes as Content-Length says (none for HEAD).
  std::string answer(bool head = false) {
    size_t end;
    // buf_ may already hold this answer from an earlier read, so it is searched before the socket
    // is read. On a close, error or timeout the result is an empty string, which fails the
    // callers' prefix checks.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return "";
    std::string top = buf_.substr(0, end + 4);
    size_t length = 0;
    // 16 is the length of "Content-Length: "; stoul stops at the carriage return. The search is
    // case-sensitive, so it depends on the server spelling the name exactly so.
    if (auto p = top.find("Content-Length: "); p != std::string::npos) length = std::stoul(top.substr(p + 16));
    // A HEAD answer states the length of a body that is not sent; waiting for those bytes would
    // run into the receive timeout.
    if (head) length = 0;
    // With the blank line found at 100 and a length of 20, the answer is complete at 124 bytes.
    while (buf_.size() < end + 4 + length)
      if (!fill()) return "";
    std::string out = buf_.substr(0, end + 4 + length);
    // Only this answer is removed; bytes of a following one stay for the next call.
    buf_.erase(0, out.size());
    return out;
  }
  // Whether the server closed the connection (a read sees the end).
  bool closedByServer() {
    char c;
    // Only an orderly end gives 0. A timeout or a reset gives -1 and a byte of data gives 1, so
    // both count as not closed. This reads the socket and not buf_, so take the expected answer
    // first.
    return ::read(fd_, &c, 1) == 0;
  }

 private:
  // One read of up to 4096 bytes added to buf_; false on end of stream, error or timeout alike.
  bool fill() {
    char tmp[4096];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  std::string buf_;
};

// Feeds a request to a reader in pieces of the given size, as bytes would come
// off a socket: whatever the reader leaves unused waits for the next piece.
struct Fed {
  bool done = false;
  // The HTTP status the reader refuses with, 0 while it has not refused.
  int refusal = 0;
  std::string left;  // bytes after the request
};

// Stops as soon as the reader is done or refuses. If the bytes run out first, done is false and
// refusal is 0, which matches neither outcome the limits test expects.
Fed feedInPieces(RequestReader& r, const std::string& bytes, size_t piece) {
  std::string pending;
  size_t at = 0;
  while (!r.done() && !r.refusal() && at < bytes.size()) {
    // append clips the count at the end of the string, so a huge piece means everything at once.
    // feed returns how many bytes it used, and only those are dropped.
    pending.append(bytes, at, piece);
    at += std::min(piece, bytes.size() - at);
    pending.erase(0, r.feed(pending));
  }
  // What the reader was given but did not use, followed by what it was never offered. At the end
  // of the input substr yields an empty string.
  return {r.done(), r.refusal(), pending + bytes.substr(at)};
}

// The line must bring its own CRLF, as nothing is put between the copies.
std::string fields(size_t n, const std::string& line) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += line;
  return out;
}

// The target includes the method, as in "GET /now". A trailer must end in CRLF, since the last
// CRLF written here is the blank line that closes the message.
std::string chunked(const std::string& target, const std::string& body, const std::string& trailer = "") {
  std::string out = target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 1000) {
    const std::string part = body.substr(at, 1000);
    char size[16];
    // Chunk sizes are hexadecimal: a body of 65,537 bytes becomes 65 chunks marked 3e8 and a last
    // one of 537 bytes marked 219.
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  // The zero-size chunk ends the body; an empty body consists of it alone.
  return out + "0\r\n" + trailer + "\r\n";
}

TEST(RequestReader, LimitsHoldWhateverThePiecesAre) {
  const std::string json = R"({"paused_timeout":42})";
  struct Case {
    const char* what;
    std::string bytes;
    int refusal;  // 0: read whole
  };
  // Many cases come in pairs around a limit. 99 fields plus Host make 100 and pass, one more gives
  // 431; 50 lines of 1205 bytes make 60,250 and pass, 50 of 1405 make 70,250 and do not. Two of
  // the 413 cases send no body at all, so the declared length alone must be enough to refuse. The
  // binary case passes its length of 11 because a zero byte inside would otherwise cut the literal
  // short.
  const Case cases[] = {
      {"plain GET", "GET /now HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"100 fields", "GET /now HTTP/1.1\r\n" + fields(99, "a: b\r\n") + "Host: x\r\n\r\n", 0},
      {"101 fields", "GET /now HTTP/1.1\r\n" + fields(100, "a: b\r\n") + "Host: x\r\n\r\n", 431},
      {"a million tiny fields", "GET /now HTTP/1.1\r\n" + fields(1'000'000, "a:\r\n") + "\r\n", 431},
      {"60 KB in 50 fields", "GET /now HTTP/1.1\r\n" + fields(50, "a: " + std::string(1200, 'v') + "\r\n") + "\r\n", 0},
      {"70 KB in 50 fields", "GET /now HTTP/1.1\r\n" + fields(50, "a: " + std::string(1400, 'v') + "\r\n") + "\r\n", 431},
      {"one field of 70 KB", "GET /now HTTP/1.1\r\nX: " + std::string(70'000, 'v') + "\r\n\r\n", 431},
      {"a target of 70 KB", "GET /" + std::string(70'000, 't') + " HTTP/1.1\r\n\r\n", 431},
      {"no HTTP at all", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400},
      {"chunked without trailer", chunked("GET /now", ""), 0},
      {"short trailer", chunked("GET /now", "", "X: y\r\n"), 400},
      {"trailer field of 65,536 bytes", chunked("GET /now", "", "X: " + std::string(65'536, 'a') + "\r\n"), 400},
      {"trailer of many empty fields", chunked("GET /now", "", fields(100'000, "a:\r\n")), 400},
      {"chunk size line of 70 KB", "GET /now HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(70'000, 'e') + "\r\nx\r\n0\r\n\r\n", 400},
      {"small chunked body to the feed", chunked("GET /now", std::string(4000, 'b')), 0},
      {"large chunked body to the feed", chunked("GET /now", std::string(5000, 'b')), 413},
      {"large declared body to the feed", "GET /now HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 413},
      {"small declared body to the feed", "GET /now HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 0},
      {"settings body of 64 KiB", "POST /settings HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65'536, ' '), 0},
      {"settings body over 64 KiB", "POST /settings HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413},
      {"chunked settings over 64 KiB", chunked("POST /settings/", std::string(65'537, ' ')), 413},
      {"chunked, identity", "GET /now HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\nGET /history HTTP/1.1\r\n\r\n", 400},
      {"identity alone", "GET /now HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"empty coding list", "GET /now HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", 400},
      {"chunked split over two fields, then identity", "GET /now HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"gzip, chunked", "POST /settings HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked in HTTP/1.0", "GET /now HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and a length", "GET /now HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"length and chunked", "GET /now HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", "GET /now HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    // The first size exceeds every input, so all arrives in one feed; 7 splits names, size lines
    // and line ends across feeds.
    for (size_t piece : {size_t{1} << 30, size_t{4096}, size_t{7}}) {
      // Leaves out the million fields (4 MB) and the trailer of 100,000 fields (400 KB).
      if (piece == 7 && c.bytes.size() > 200'000) continue;  // the same path as 4096, only slower
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      RequestReader r;
      const Fed f = feedInPieces(r, c.bytes, piece);
      EXPECT_EQ(f.refusal, c.refusal);
      // A refused request must never also count as done.
      EXPECT_EQ(f.done, c.refusal == 0);
    }
  }
}

TEST(RequestReader, KeepsTheSettingsBodyOnlyAndLeavesTheNextRequest) {
  const std::string body(3000, 'j');
  {
    RequestReader r;
    // The body travels as three chunks of 1000 bytes, so getting it back whole shows that the size
    // lines were stripped. The text behind it must stay unread.
    const Fed f = feedInPieces(r, chunked("POST /settings", body) + "GET /next", 100);
    ASSERT_TRUE(f.done);
    EXPECT_EQ(r.request().method, "POST");
    EXPECT_EQ(r.request().body, body);
    EXPECT_EQ(f.left, "GET /next");
    EXPECT_TRUE(r.keepAlive());
  }
  {
    RequestReader r;
    // The three body bytes are consumed although they are not kept; otherwise "abc" would be taken
    // for the start of the next request.
    const Fed f = feedInPieces(r, "PUT /settings HTTP/1.0\r\nContent-Length: 3\r\nX-A: 1\r\n\r\nabcGET", 1 << 20);
    ASSERT_TRUE(f.done);
    EXPECT_EQ(r.request().body, "");  // no route reads it
    // Sent as X-A and asked for as x-a: the lookup ignores case.
    EXPECT_EQ(r.request().header("x-a"), "1");
    // Major and minor digit together: HTTP/1.0 is 10.
    EXPECT_EQ(r.version(), 10u);
    EXPECT_FALSE(r.keepAlive());
    EXPECT_EQ(f.left, "GET");
  }
  {
    RequestReader r;
    feedInPieces(r, "HEAD /now?token=secret HTTP/1.1\r\n\r\n", 5);
    EXPECT_TRUE(r.isHead());
    // The query is left out of the name for the log, and the token with it.
    EXPECT_EQ(r.logName(), "HEAD /now");
  }
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg = defaultConfig();
    cfg.dataDir = dir.str();
    cfg.set("roon.enabled", false);
    cfg.set("plex.enabled", false);
    cfg.Bonjour = false;
    port = freePort();
    cfg.Port = port;
    rt = std::make_unique<Runtime>(2, 1);
    // Each object is built on references to earlier ones: App on the runtime, Routes on App and
    // the runtime's io, Runner on Routes and the runtime. TearDown must therefore reset them in
    // the opposite order.
    app = std::make_unique<App>(cfg, *rt, makeSources(cfg, *rt));
    routes = std::make_unique<Routes>(*app, rt->io);
    runner = std::make_unique<Runner>(*routes, *rt);
    rt->start();
    // Listen returns an error text, empty on success. If this fails, gtest skips the test body but
    // still calls TearDown.
    ASSERT_EQ(runner->Listen(port), "");
  }
  void TearDown() override {
    // The runner stops while the runtime is still running, and nothing is destroyed until both
    // have stopped.
    runner->Stop();
    rt->stop();
    runner.reset();
    routes.reset();
    app.reset();
    rt.reset();
  }
  // Declared first, so the folder is removed last, after everything that was given its path.
  fixtures::TempDir dir;
  int port = 0;
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<App> app;
  std::unique_ptr<Routes> routes;
  std::unique_ptr<Runner> runner;
};

TEST_F(RunnerTest, AnswerHeadCarriesStatusCommonHeadersAndLength) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string a = c.answer();
  const std::string body = a.substr(a.find("\r\n\r\n") + 4);
  // rfind with position 0 can match only at the very start, which makes it a starts-with test.
  EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
  for (const char* h : {"\r\nCache-Control: no-store\r\n", "\r\nAccess-Control-Allow-Origin: *\r\n",
                        "\r\nServer: Vantro\r\n", "\r\nContent-Type: application/json; charset=utf-8\r\n"})
    EXPECT_NE(a.find(h), std::string::npos) << h << " in " << a;
  EXPECT_NE(a.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << a;
  // HTTP/1.1 keeps the connection open by default, so no Connection header is expected.
  EXPECT_EQ(a.find("Connection:"), std::string::npos) << a;

  // HEAD: the same length, no body; the connection goes on to the next request.
  c.send("HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string h = c.answer(true);
  EXPECT_NE(h.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << h;
  // Also proves that HEAD sent no body: stray bytes would come before this status line and break
  // the match.
  c.send("GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.answer().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
}

TEST_F(RunnerTest, KeepAliveFollowsTheVersionAndTheConnectionHeader) {
  struct Case {
    const char* request;
    const char* statusLine;
    const char* connectionHeader;  // expected, or nullptr for none
    bool closes;
  };
  // Version 1.1 stays open unless told to close, 1.0 closes unless told to keep alive, and a
  // Connection header is expected only where the request had one.
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", nullptr, false},
      {"GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "Connection: close", true},
      {"GET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", nullptr, true},
      {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "Connection: keep-alive", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    Client c(port);
    ASSERT_TRUE(c.connected());
    c.send(k.request);
    const std::string a = c.answer();
    EXPECT_EQ(a.rfind(std::string(k.statusLine) + "\r\n", 0), 0u) << a;
    if (k.connectionHeader) EXPECT_NE(a.find(std::string("\r\n") + k.connectionHeader + "\r\n"), std::string::npos) << a;
    else EXPECT_EQ(a.find("Connection:"), std::string::npos) << a;
    if (k.closes) {
      EXPECT_TRUE(c.closedByServer());
    } else {
      // A second answer over the same connection is the proof that it was kept open.
      c.send("GET /health HTTP/1.1\r\n\r\n");
      EXPECT_EQ(c.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
  }
}

// Refusals reach the client as an answer, then the end of the connection,
// even while the client is still sending; and the server goes on serving.
TEST_F(RunnerTest, RefusalsAnswerThenClose) {
  struct Case {
    std::string request;
    std::string statusLine;
  };
  const Case cases[] = {
      {"GET /now HTTP/1.1\r\n" + fields(200, "a:\r\n") + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {chunked("GET /now", "", "X: " + std::string(65'536, 'a') + "\r\n"), "HTTP/1.1 400 Bad Request"},
      {"GET /now HTTP/1.1\r\nContent-Length: 500000\r\n\r\n" + std::string(500'000, 'b'), "HTTP/1.1 413 Payload Too Large"},
      {"GET /now HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\nGET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statusLine);
    Client c(port);
    ASSERT_TRUE(c.connected());
    // sendAll and not send, because the server may refuse and close before taking all 500,000 body
    // bytes, and send would count a short write as a failure.
    c.sendAll(k.request);
    const std::string a = c.answer();
    EXPECT_EQ(a.rfind(k.statusLine + "\r\n", 0), 0u) << a.substr(0, 200);
    EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a.substr(0, 200);
    // The client must see a clean end of stream; a reset caused by unread request bytes would make
    // this false.
    EXPECT_TRUE(c.closedByServer());
  }
  Client d(port);
  d.send("GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(d.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// A handler that throws must still answer, and the server must go on serving.
TEST_F(RunnerTest, AThrowingHandlerAnswers500AndServingGoesOn) {
  // The hook is reached through the settings post below, so the exception starts deep inside a
  // real request.
  app->setHook([](const Config&, const Config&) -> std::string { throw std::runtime_error("secret-ish detail"); });
  const std::string body = R"({"paused_timeout":42})";
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send("POST /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string a = c.answer();
  EXPECT_EQ(a.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << a;
  // The body is a fixed text: the exception's own message must not reach the client.
  EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), R"({"error":"internal error"})");

  // A new connection, since the test makes no claim about whether the first one stays open after a
  // 500.
  Client d(port);
  d.send("GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(d.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

}  // namespace
}  // namespace vantro
