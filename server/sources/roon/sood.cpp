#include "sources/roon/sood.h"

#include <limits>
#include <map>

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "util/text.h"

namespace vantro {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::string_view kServiceId = "00720724-5143-4a9b-abac-0e50cba674bb";
constexpr unsigned short kSoodPort = 9003;
constexpr size_t kReceiveBuffer = 65536;
constexpr size_t kQueueCapacity = 16;
const asio::ip::address_v4 kSoodGroup({239, 255, 90, 90});

void appendProperty(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(static_cast<char>(key.size()));
  out.append(key);
  out.push_back(static_cast<char>((value.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(value.size() & 0xFF));
  out.append(value);
}

// Digits only, at least one; values that do not fit an int are refused so
// that a long number can never wrap around to a plausible port.
std::optional<int> decimalPort(std::string_view s) noexcept {
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  const auto n = parseDecimal(s);
  if (!n || *n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*n);
}

using ResultChannel = asio::experimental::channel<void(error_code, std::optional<soodCore>)>;

// Everything one discovery pass shares with its readers. Used only on the
// pass's strand.
struct Pass {
  explicit Pass(const asio::any_io_executor& ex) : deadline(ex), results(ex, kQueueCapacity) {}

  std::set<std::string> local;
  std::vector<std::unique_ptr<udp::socket>> sockets;
  asio::steady_timer deadline;
  ResultChannel results;  // a core, or nothing as a reader's done signal
  bool expired = false;

  // Stops every reader: they see the flag or a cancelled receive.
  void stop() noexcept {
    expired = true;
    error_code ec;
    for (auto& s : sockets) s->cancel(ec);
  }

  void closeAll() noexcept {
    error_code ec;
    for (auto& s : sockets) s->close(ec);
  }
};

asio::awaitable<void> reader(std::shared_ptr<Pass> pass, udp::socket& sock) {
  std::vector<char> buf(kReceiveBuffer);
  udp::endpoint from;
  while (!pass->expired) {
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (auto core = soodParse(std::string_view(buf.data(), n), from.address().to_string(), pass->local)) {
      auto [sec] = co_await pass->results.async_send(error_code{}, std::move(core), asio::as_tuple(asio::use_awaitable));
      if (sec) co_return;  // the pass was abandoned and nobody listens any more
    }
  }
  co_await pass->results.async_send(error_code{}, std::nullopt, asio::as_tuple(asio::use_awaitable));
}

// Closes what an abandoned pass leaves (cancellation, an exception) and
// releases readers that wait on a full queue.
struct PassGuard {
  std::shared_ptr<Pass> pass;
  ~PassGuard() {
    pass->results.close();
    pass->deadline.cancel();
    pass->stop();
    pass->closeAll();
  }
};

asio::awaitable<std::vector<soodCore>> discoverOnStrand(std::chrono::milliseconds listen) {
  auto ex = co_await asio::this_coro::executor;
  const std::string query = soodQuery();
  const auto ifaces = lanInterfaces();

  auto pass = std::make_shared<Pass>(ex);
  for (const auto& li : ifaces) pass->local.insert(li.addr.to_string());
  PassGuard guard{pass};

  for (const auto& li : ifaces) {
    auto sock = std::make_unique<udp::socket>(ex);
    error_code ec;
    sock->open(udp::v4(), ec);
    if (ec) continue;
    sock->bind(udp::endpoint(li.addr, 0), ec);
    if (ec) continue;
    sock->set_option(asio::socket_base::broadcast(true), ec);
    multicastThrough(*sock, li);
    sock->set_option(asio::ip::multicast::hops(1), ec);
    sock->send_to(asio::buffer(query), udp::endpoint(kSoodGroup, kSoodPort), 0, ec);
    if (li.broadcast) sock->send_to(asio::buffer(query), udp::endpoint(*li.broadcast, kSoodPort), 0, ec);
    pass->sockets.push_back(std::move(sock));
  }
  if (pass->sockets.empty()) co_return std::vector<soodCore>{};

  pass->deadline.expires_after(listen);
  pass->deadline.async_wait([pass](const error_code&) { pass->stop(); });
  for (auto& s : pass->sockets) asio::co_spawn(ex, reader(pass, *s), asio::detached);

  // Each reader sends its cores before its done signal, so once every reader
  // is done the queue is empty.
  std::map<std::string, soodCore> found;
  for (size_t done = 0; done < pass->sockets.size();) {
    std::optional<soodCore> got = co_await pass->results.async_receive(asio::use_awaitable);
    if (!got) {
      ++done;
      continue;
    }
    std::string id = got->UniqueID;
    found.insert_or_assign(std::move(id), std::move(*got));
  }

  std::vector<soodCore> out;
  out.reserve(found.size());
  for (auto& [id, core] : found) out.push_back(std::move(core));
  co_return out;
}

}  // namespace

std::string soodQuery() {
  unsigned char tid[16];
  randomBytes(tid, sizeof tid);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (unsigned char b : tid) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  std::string q = "SOOD\x02Q";
  q.reserve(100);
  appendProperty(q, "query_service_id", kServiceId);
  appendProperty(q, "_tid", hex);
  return q;
}

std::optional<soodCore> soodParse(std::string_view d, const std::string& sender, const std::set<std::string>& local) {
  if (d.size() <= 6 || d.substr(0, 4) != "SOOD" || d[4] != 2 || d[5] != 'R') return std::nullopt;

  std::map<std::string_view, std::string_view> props;
  for (size_t pos = 6; pos < d.size();) {
    size_t keyLen = static_cast<unsigned char>(d[pos++]);
    if (keyLen == 0 || d.size() - pos < keyLen + 2) return std::nullopt;
    std::string_view key = d.substr(pos, keyLen);
    pos += keyLen;
    size_t valueLen = (size_t{static_cast<unsigned char>(d[pos])} << 8) | static_cast<unsigned char>(d[pos + 1]);
    pos += 2;
    if (valueLen == 0xFFFF) continue;  // a property without a value: as if absent
    if (d.size() - pos < valueLen) return std::nullopt;
    props.insert_or_assign(key, d.substr(pos, valueLen));
    pos += valueLen;
  }
  auto get = [&](std::string_view key) -> std::string_view {
    auto it = props.find(key);
    return it == props.end() ? std::string_view{} : it->second;
  };

  if (get("service_id") != kServiceId) return std::nullopt;
  std::string_view id = get("unique_id");
  if (id.empty()) return std::nullopt;
  auto port = decimalPort(get("http_port"));
  if (!port || *port == 0) return std::nullopt;

  std::string host(get("_replyaddr"));
  if (host.empty()) host = sender;
  if (local.contains(host)) host = "127.0.0.1";
  std::string_view name = get("name");

  soodCore core;
  core.UniqueID = std::string(id);
  core.Host = std::move(host);
  core.Name = name.empty() ? "Roon Core" : std::string(name);
  core.Port = *port;
  return core;
}

asio::awaitable<std::vector<soodCore>> soodDiscover(std::chrono::milliseconds listen) {
  auto ex = co_await asio::this_coro::executor;
  // Readers and the collector share the pass's state; one strand keeps them
  // apart even when the caller's executor runs on several threads.
  co_return co_await asio::co_spawn(asio::make_strand(ex), discoverOnStrand(listen), asio::use_awaitable);
}

}  // namespace vantro
