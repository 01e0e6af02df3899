// The Linux host: which interfaces count as the LAN.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "platform/host_linux.h"
#include "support/tempdir.h"

namespace vantro {
namespace {

// Owns the nodes and addresses of a fake getifaddrs list.
class IfTable {
 public:
  // A null mask leaves ifa_netmask null, which stands for an interface that reports no netmask.
  IfTable& v4(const char* name, unsigned flags, const char* addr, const char* mask) {
    auto& n = node(name, flags);
    n.ifa_addr = sa4(addr);
    n.ifa_netmask = mask ? sa4(mask) : nullptr;
    return *this;
  }
  IfTable& v6(const char* name, unsigned flags, const char* addr) {
    auto& n = node(name, flags);
    auto& s = store6_.emplace_back();
    s.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr, &s.sin6_addr);
    n.ifa_addr = reinterpret_cast<sockaddr*>(&s);
    auto& m = store6_.emplace_back();
    m.sin6_family = AF_INET6;
    std::memset(&m.sin6_addr, 0xFF, 16);
    n.ifa_netmask = reinterpret_cast<sockaddr*>(&m);
    return *this;
  }
  // Only the family is filled in, enough to stand for the link-level entry that getifaddrs gives
  // next to the IP ones.
  IfTable& other(const char* name, unsigned flags) {
    auto& n = node(name, flags);
    auto& s = other_.emplace_back();
    s.sa_family = AF_PACKET;
    n.ifa_addr = &s;
    return *this;
  }
  // The zeroed node keeps a null ifa_addr, which getifaddrs may return, so code that walks the
  // list must check before reading the family.
  IfTable& noAddress(const char* name, unsigned flags) {
    node(name, flags);
    return *this;
  }
  // The nodes are chained only here, so call it after the last entry is added; an entry added
  // later is not linked until the next call. The last node keeps the null ifa_next it was zeroed
  // with, which ends the list. The table owns everything the result points to and must outlive its
  // use.
  const ifaddrs* list() {
    for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].ifa_next = &nodes_[i + 1];
    return nodes_.empty() ? nullptr : &nodes_.front();
  }

 private:
  // The node keeps the name pointer without copying the text, so the name must live as long as the
  // table; the string literals used here do.
  ifaddrs& node(const char* name, unsigned flags) {
    auto& n = nodes_.emplace_back();
    std::memset(&n, 0, sizeof n);
    n.ifa_name = const_cast<char*>(name);
    n.ifa_flags = flags;
    return n;
  }
  // inet_pton stores the address in network byte order, as the system's own table does.
  sockaddr* sa4(const char* text) {
    auto& s = store4_.emplace_back();
    s.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &s.sin_addr);
    return reinterpret_cast<sockaddr*>(&s);
  }
  // deques: elements stay where they are while more are added
  std::deque<ifaddrs> nodes_;
  std::deque<sockaddr_in> store4_;
  std::deque<sockaddr_in6> store6_;
  std::deque<sockaddr> other_;
};

// Entries start from both flags, so a case that wants an interface down or without multicast
// spells out its flags instead.
constexpr unsigned kUp = IFF_UP | IFF_MULTICAST;

// Nine entries go in and four come out: loopback, the down interface, the IPv6 address, the
// link-level entry and the one without an address are dropped. The second address of eth0 gets an
// entry of its own.
TEST(LanInterfaces, KeepsUpNonLoopbackIPv4InTableOrder) {
  IfTable t;
  t.other("eth0", kUp | IFF_BROADCAST)
      .v4("lo", kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0")
      .v4("eth0", kUp | IFF_BROADCAST, "192.168.1.20", "255.255.255.0")
      .v4("eth0", kUp | IFF_BROADCAST, "192.168.7.9", "255.255.0.0")
      .v4("down0", IFF_BROADCAST | IFF_MULTICAST, "10.1.1.1", "255.255.255.0")
      .v6("eth0", kUp | IFF_BROADCAST, "fe80::1")
      .v4("tun0", kUp | IFF_POINTOPOINT, "10.8.0.2", "255.255.255.255")
      .noAddress("empty0", kUp)
      .v4("wlan0", kUp | IFF_BROADCAST, "172.16.5.4", "255.240.0.0");
  auto got = lanInterfacesFrom(t.list());
  // A fatal check, because the indexing below would run past the end of a shorter result.
  ASSERT_EQ(got.size(), 4u);

  EXPECT_EQ(got[0].name, "eth0");
  EXPECT_EQ(got[0].addr.to_string(), "192.168.1.20");
  ASSERT_TRUE(got[0].broadcast);
  EXPECT_EQ(got[0].broadcast->to_string(), "192.168.1.255");

  EXPECT_EQ(got[1].addr.to_string(), "192.168.7.9");
  EXPECT_EQ(got[1].broadcast->to_string(), "192.168.255.255");

  EXPECT_EQ(got[2].name, "tun0");
  EXPECT_FALSE(got[2].broadcast) << "no broadcast flag: multicast only";

  EXPECT_EQ(got[3].addr.to_string(), "172.16.5.4");
  // The mask ends inside the second byte: 240 leaves the low four bits free, so 16 becomes 16 | 15
  // = 31.
  EXPECT_EQ(got[3].broadcast->to_string(), "172.31.255.255");
  EXPECT_EQ(got[3].flags & IFF_UP, unsigned(IFF_UP));
}

// Each entry but the first lacks one condition: b the broadcast flag, c the mask, d a mask of the
// IPv4 family. All four are still listed, though three share one address.
TEST(LanInterfaces, BroadcastNeedsTheFlagAndAnIPv4Mask) {
  IfTable t;
  t.v4("a", kUp | IFF_BROADCAST, "192.168.1.20", "255.255.255.0")
      .v4("b", kUp, "192.168.1.20", "255.255.255.0")
      .v4("c", kUp | IFF_BROADCAST, "192.168.1.20", nullptr)
      .v6("d", kUp | IFF_BROADCAST, "::ffff:192.168.1.21");
  auto got = lanInterfacesFrom(t.list());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].broadcast);
  EXPECT_FALSE(got[1].broadcast);
  EXPECT_FALSE(got[2].broadcast);
  // An IPv4 address in IPv6-mapped form counts, but its 16-byte mask gives no broadcast.
  EXPECT_EQ(got[3].addr.to_string(), "192.168.1.21");
  EXPECT_FALSE(got[3].broadcast);
}

TEST(LanInterfaces, EmptyWhenOnlyLoopbackOrDown) {
  IfTable t;
  t.v4("lo", kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0").v4("eth0", IFF_BROADCAST, "192.168.1.20", "255.255.255.0");
  EXPECT_TRUE(lanInterfacesFrom(t.list()).empty());
  EXPECT_TRUE(lanInterfacesFrom(nullptr).empty());
}

// Reads the real table of the machine running the test, so it checks only what holds anywhere, and
// passes with an empty list too. Index 0 is never a valid interface index.
TEST(LanInterfaces, SystemTableHasNoLoopback) {
  for (const auto& li : lanInterfaces()) {
    EXPECT_FALSE(li.addr.is_loopback()) << li.name;
    EXPECT_NE(li.index, 0u) << li.name;
  }
}

// Discovery and the announcement need an interface besides loopback that is
// up and can multicast; addresses do not matter (none is needed to join).
TEST(MulticastReachesLAN, NeedsAnUpMulticastInterfaceBesidesLoopback) {
  // Each case fills a fresh table through a function, because the nodes hold pointers into the
  // table that owns them.
  struct Case {
    const char* name;
    std::function<void(IfTable&)> fill;
    bool want;
  };
  const Case cases[] = {
      {"no interfaces", [](IfTable&) {}, false},
      {"loopback only", [](IfTable& t) { t.v4("lo", kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"); }, false},
      {"an isolated container's point-to-point link without multicast",
       [](IfTable& t) {
         // The link is up and has an address, so the missing multicast flag alone decides the
         // result.
         t.v4("lo", kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0").v4("tun0", IFF_UP | IFF_POINTOPOINT, "10.0.2.100", "255.255.255.0");
       },
       false},
      {"a multicast interface that is down", [](IfTable& t) { t.v4("eth0", IFF_MULTICAST | IFF_BROADCAST, "192.168.1.20", "255.255.255.0"); }, false},
      {"the LAN", [](IfTable& t) { t.v4("lo", kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0").v4("eth0", kUp | IFF_BROADCAST, "192.168.1.20", "255.255.255.0"); }, true},
      {"a link without an IPv4 address", [](IfTable& t) { t.other("eth0", kUp); }, true},
  };
  for (const auto& c : cases) {
    IfTable t;
    c.fill(t);
    EXPECT_EQ(multicastReachesLAN(t.list()), c.want) << c.name;
  }
}

TEST(PlatformName, DockerAndPodmanAreBothDocker) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    const char* want;
  };
  const Case cases[] = {
      {"a plain machine", {}, {}, "Linux"},
      {"docker", {}, {"/.dockerenv"}, "Docker"},
      {"podman", {}, {"/run/.containerenv"}, "Docker"},
      {"podman with a read-only root, whose tmpfs hides its file", {{"container", "podman"}}, {}, "Docker"},
      {"another kind of container", {{"container", "lxc"}}, {}, "Linux"},
      {"the variable wins", {{"VANTRO_PLATFORM", "NAS"}}, {"/run/.containerenv"}, "NAS"},
      {"an empty variable counts as unset", {{"VANTRO_PLATFORM", ""}}, {"/.dockerenv"}, "Docker"},
  };
  for (const auto& c : cases) {
    // An unset variable gives nullopt and an empty one gives an empty string, so the last case
    // really tests the empty value.
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(platformNameFrom(env, [&](const char* path) { return c.files.count(path) > 0; }), c.want) << c.name;
  }
}

// Emptiness is checked before the second call, which creates folders that stay.
TEST(UnwritableReason, EmptyForAWritableFolderAndLeavesNothingBehind) {
  fixtures::TempDir dir;
  EXPECT_EQ(unwritableReason(dir.str()), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A folder not made yet is made, as the program's first start would.
  EXPECT_EQ(unwritableReason((dir.path() / "a" / "b").string()), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b"));
}

TEST(UnwritableReason, SaysWhyWhenNoFileCanBeMade) {
  // Tests run as root here, for whom permissions are no obstacle: a file
  // standing where the folder should be is one whatever the user.
  fixtures::TempDir dir;
  const auto file = dir.path() / "taken";
  std::ofstream(file) << "x";
  // Making a folder below a regular file fails with ENOTDIR, and the reason must be exactly the
  // system's text for that error.
  EXPECT_EQ(unwritableReason((file / "data").string()), std::strerror(ENOTDIR));
}

}  // namespace
}  // namespace vantro
