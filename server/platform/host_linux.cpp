#include "platform/host_linux.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "platform/files.h"
#include "platform/log.h"

namespace vantro {

namespace asio = boost::asio;

namespace {

asio::ip::address_v4 v4(const in_addr& a) noexcept { return asio::ip::address_v4(ntohl(a.s_addr)); }

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// docker marks its containers with /.dockerenv; podman, which writes no such
// file, with /run/.containerenv (hidden under the tmpfs of --read-only) and
// the variable "container". Users of either call it Docker.
constexpr const char* kContainerMarks[] = {"/.dockerenv", "/run/.containerenv"};

bool pathExists(const char* path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool containerFrom(const EnvLookup& env, const std::function<bool(const char* path)>& exists) {
  for (const char* mark : kContainerMarks)
    if (exists(mark)) return true;
  auto v = env("container");
  return v && (*v == "podman" || *v == "docker" || *v == "oci");
}

}  // namespace

std::string platformNameFrom(const EnvLookup& env, const std::function<bool(const char* path)>& exists) {
  if (auto v = env("VANTRO_PLATFORM"); v && !v->empty()) return *v;
  return containerFrom(env, exists) ? "Docker" : "Linux";
}

bool inContainer() { return containerFrom(processEnv, pathExists); }

std::string unwritableReason(const std::string& dir) {
  // A real file, made the way the program's own files are: access() would
  // miss a full disk, and a folder that does not exist yet is made first.
  makeDirs(dir);
  const std::string probe = joinPath(dir, ".write-test-" + std::to_string(::getpid()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::string containerDataRefusal(const std::string& dir) {
  if (::getpid() != 1 || !inContainer()) return {};
  const std::string why = unwritableReason(dir);
  if (why.empty()) return {};
  return "The data folder " + dir + " cannot be written by user " + std::to_string(::getuid()) + ":" +
         std::to_string(::getgid()) + " (" + why + "); make the volume writable for that user.";
}

std::string platformName() { return platformNameFrom(processEnv, pathExists); }

std::string hostName() {
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

std::vector<lanIface> lanInterfacesFrom(const ::ifaddrs* list) {
  std::vector<lanIface> out;
  for (const ::ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    lanIface li;
    bool shortMask = false;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      li.addr = v4(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr);
      shortMask = ifa->ifa_netmask && ifa->ifa_netmask->sa_family == AF_INET;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      // An IPv4 address held in IPv6-mapped form still counts; its 16-byte
      // mask gives it no broadcast address.
      const auto& a6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
      in_addr a4;
      std::memcpy(&a4, a6.s6_addr + 12, 4);
      li.addr = v4(a4);
    } else {
      continue;
    }
    if (ifa->ifa_name) {
      li.name = ifa->ifa_name;
      li.index = ::if_nametoindex(ifa->ifa_name);
    }
    li.flags = ifa->ifa_flags;
    if ((ifa->ifa_flags & IFF_BROADCAST) && shortMask) {
      auto mask = v4(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr);
      li.broadcast = asio::ip::address_v4(li.addr.to_uint() | ~mask.to_uint());
    }
    out.push_back(std::move(li));
  }
  return out;
}

bool multicastReachesLAN(const ::ifaddrs* list) {
  for (const ::ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    const unsigned f = ifa->ifa_flags;
    if ((f & IFF_UP) && (f & IFF_MULTICAST) && !(f & IFF_LOOPBACK)) return true;
  }
  return false;
}

std::vector<lanIface> lanInterfaces() {
  ::ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  auto out = lanInterfacesFrom(list);
  // Every start asks (for the addresses in the summary), and so does each
  // discovery pass; once is enough to tell the user.
  static std::atomic<bool> told{false};
  if (!multicastReachesLAN(list) && !told.exchange(true)) {
    logLine(
        "No network interface here can multicast to the LAN: Roon Cores cannot be discovered and displays cannot "
        "find this server. Run it on the host's network (in a container: --network host), or set the Roon Core's "
        "address in the settings and give displays this server's address.");
  }
  ::freeifaddrs(list);
  return out;
}

void claimPort(asio::ip::tcp::acceptor& acc, boost::system::error_code& ec) {
  // Here SO_REUSEADDR only lets the port be taken again while old connections
  // linger; a port someone listens on stays refused.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
}

void multicastThrough(asio::ip::udp::socket& sock, const lanIface& li) noexcept {
  ip_mreqn mreq{};
  mreq.imr_address.s_addr = htonl(li.addr.to_uint());
  mreq.imr_ifindex = static_cast<int>(li.index);
  ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
}

void randomBytes(unsigned char* p, size_t n) noexcept {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // Only a kernel without getrandom gets here; the standard device reads
      // the same generator through /dev/urandom.
      std::random_device dev;
      for (; n > 0; --n) *p++ = static_cast<unsigned char>(dev());
    }
  }
}

std::optional<std::string> processEnv(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

std::string defaultDataDir(const EnvLookup& env) {
  if (auto v = env("VANTRO_DATA"); v && !v->empty()) return *v;
  // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules ask.
  std::string base;
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = joinPath(*home, ".config");
  }
  if (base.empty()) return ".";
  return joinPath(base, "Vantro");
}

std::tm localTime(std::time_t t) noexcept {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void prepareProcess() noexcept {
  // Before any file is opened: started with standard output or error closed,
  // the log file would otherwise take that number and receive every console
  // line a second time, or the event loop's descriptors would take console text.
  holdStandardDescriptors();
#ifdef M_MMAP_THRESHOLD
  // Decoding a cover takes buffers of several MB on the work threads. glibc
  // raises its mmap threshold after the first such buffer is freed, and from
  // then on keeps the pages of every later one: the process would grow by a
  // few MB per cover for good. A fixed threshold gives them back.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  // The interrupt watch waits for these; every thread started later inherits the mask.
  sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Each display that waits for news holds a socket: the common default soft
  // limit of 1,024 would be the server's limit where the hard one is far
  // higher. Past 65,536 a larger table only costs a child's start.
  if (rlimit r{}; getrlimit(RLIMIT_NOFILE, &r) == 0) {
    const rlim_t want = std::min<rlim_t>(r.rlim_max, rlim_t(1) << 16);
    if (r.rlim_cur < want) {
      r.rlim_cur = want;
      setrlimit(RLIMIT_NOFILE, &r);
    }
  }
}

size_t openDescriptorLimit() noexcept {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return size_t(1) << 20;
  return static_cast<size_t>(r.rlim_cur);
}

// Waits for the first SIGINT or SIGTERM. The signals are taken with sigwait
// (they are blocked in every thread), so no handler runs and nothing else of
// the process sees them.
struct InterruptWatch::Impl {
  std::mutex mu;
  bool finished = false;
  bool stopping = false;
  std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : impl_(std::make_unique<Impl>()) {
  // Normally done by prepareProcess for every thread; repeated so that the
  // watcher and the threads started later inherit the mask whoever calls this.
  sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl, onInterrupt = std::move(onInterrupt)] {
    sigset_t set = quitSignals();
    int sig = 0;
    sigwait(&set, &sig);
    bool run = false;
    {
      std::lock_guard lock(impl->mu);
      impl->finished = true;
      run = !impl->stopping;
    }
    if (run && onInterrupt) onInterrupt();
  });
}

// Ends the watcher when no signal came. It sits in sigwait, so it is woken
// with a signal sent to that thread alone, which the process never sees.
InterruptWatch::~InterruptWatch() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    if (!impl_->finished) pthread_kill(impl_->thread.native_handle(), SIGTERM);
  }
  impl_->thread.join();
}

// Nothing on Linux waits for the program's stop: a signal's sender sees the exit.
void processStopped() noexcept {}

}  // namespace vantro
