// The HTTP listener over a real loopback socket: the answer head written by
// hand, keep-alive across HTTP versions, and a handler that throws.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "runner.h"
#include "runtime.h"
#include "state.h"
#include "support/tempdir.h"

namespace vantro {
namespace {

// Runs a real Runner and talks to it in raw request text. The fixture builds a Runtime, an App on
// it and a Runner on both, then listens on the port found here; each Client sends its bytes and
// cuts the answers out of a buffer by their Content-Length. The port comes from binding with
// sin_port left at 0, which lets the kernel choose, and reading the number back; the socket is
// closed so that Listen can bind the same number.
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
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Five seconds without data make a read fail, so a server that stays silent fails the test
    // instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is reported through connected() alone, so a test asks that before it sends.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

  // One answer: the head, and as many body bytes as Content-Length says (none for HEAD).
  std::string answer(bool head = false) {
    size_t end;
    // One read may bring part of a head or more than one answer. Whatever follows this answer
    // stays in buf_ for the next call; an empty result means the connection ended or timed out
    // first.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return "";
    std::string top = buf_.substr(0, end + 4);
    size_t length = 0;
    // 16 is the length of "Content-Length: ". Without that header the answer ends at the blank
    // line.
    if (auto p = top.find("Content-Length: "); p != std::string::npos) length = std::stoul(top.substr(p + 16));
    // A HEAD answer names a length but sends no body, so waiting for those bytes would run into
    // the timeout.
    if (head) length = 0;
    while (buf_.size() < end + 4 + length)
      if (!fill()) return "";
    std::string out = buf_.substr(0, end + 4 + length);
    buf_.erase(0, out.size());
    return out;
  }
  // Whether the server closed the connection (a read sees the end).
  bool closedByServer() {
    // Reads the socket and not buf_, so call it after answer() has taken the whole answer. A
    // timeout gives -1, which counts as still open.
    char c;
    return ::read(fd_, &c, 1) == 0;
  }

 private:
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

// A server with Roon, Plex and Bonjour switched off, on its own folder and port for each test.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.dataDir = dir.str();
    cfg.Roon.Enabled = false;
    cfg.Plex.Enabled = false;
    cfg.Bonjour = false;
    port = freePort();
    cfg.Port = port;
    rt = std::make_unique<Runtime>(2, 1);
    app = std::make_unique<App>(cfg, *rt);
    runner = std::make_unique<Runner>(*app, *rt);
    rt->start();
    // Listen returns an error text, empty on success. A failure here keeps the test body from
    // running.
    ASSERT_EQ(runner->Listen(port), "");
  }
  void TearDown() override {
    // Both are stopped before anything is destroyed; then the objects go in reverse order of
    // building, since the runner refers to the app and the runtime.
    runner->Stop();
    rt->stop();
    runner.reset();
    app.reset();
    rt.reset();
  }
  fixtures::TempDir dir;
  int port = 0;
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<App> app;
  std::unique_ptr<Runner> runner;
};

TEST_F(RunnerTest, AnswerHeadCarriesStatusCommonHeadersAndLength) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string a = c.answer();
  const std::string body = a.substr(a.find("\r\n\r\n") + 4);
  EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
  for (const char* h : {"\r\nCache-Control: no-store\r\n", "\r\nAccess-Control-Allow-Origin: *\r\n",
                        "\r\nServer: Vantro\r\n", "\r\nContent-Type: application/json; charset=utf-8\r\n"})
    EXPECT_NE(a.find(h), std::string::npos) << h << " in " << a;
  EXPECT_NE(a.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << a;
  // HTTP/1.1 keeps a connection open unless told otherwise, so there is nothing to announce.
  EXPECT_EQ(a.find("Connection:"), std::string::npos) << a;

  // HEAD: the same length, no body; the connection goes on to the next request.
  c.send("HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string h = c.answer(true);
  EXPECT_NE(h.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << h;
  // Also proves that HEAD sent no body: stray bytes would stand in front of this status line.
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
  // 1.1 stays open unless the client says close, 1.0 closes unless it says keep-alive. The answer
  // carries a Connection header just where the request asked to depart from its version's default.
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
      // A second answer on the same socket shows that it stayed open, also after a 1.0 request.
      c.send("GET /health HTTP/1.1\r\n\r\n");
      EXPECT_EQ(c.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
  }
}

// A handler that throws must still answer, and the server must go on serving.
TEST_F(RunnerTest, AThrowingHandlerAnswers500AndServingGoesOn) {
  // The hook is called while the posted settings are being applied, so its exception comes up
  // inside the request handler.
  app->setHook([](const Config&, const Config&) -> std::string { throw std::runtime_error("secret-ish detail"); });
  const std::string body = R"({"paused_timeout":42})";
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send("POST /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string a = c.answer();
  EXPECT_EQ(a.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << a;
  // The body is compared whole, so the exception's text can't slip into the answer.
  EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), R"({"error":"internal error"})");

  Client d(port);
  d.send("GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(d.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

}  // namespace
}  // namespace vantro
