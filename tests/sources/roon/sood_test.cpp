// SOOD datagrams: the query we send, the replies we accept, and the LAN
// interface table that discovery walks.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include "sources/roon/sood.h"

namespace vantro {
namespace {

// The id is 36 characters long, which is the 0x24 in the query's length field below.
const std::string kService = "00720724-5143-4a9b-abac-0e50cba674bb";

// A datagram built property by property; value nullopt writes the 0xFFFF
// "no value" length.
struct Datagram {
  std::string bytes = std::string("SOOD\x02R", 6);

  // A property is one length byte, the key, a two-byte length with the high byte first, then the
  // value. "9330" gets the length bytes 00 04. A key can have at most 255 bytes, and a value at
  // most 65534, because 65535 is the mark for no value.
  Datagram& prop(const std::string& key, std::optional<std::string> value) {
    bytes.push_back(static_cast<char>(key.size()));
    bytes += key;
    if (!value) {
      bytes += "\xff\xff";
      return *this;
    }
    bytes.push_back(static_cast<char>(value->size() >> 8));
    bytes.push_back(static_cast<char>(value->size() & 0xFF));
    bytes += *value;
    return *this;
  }
  // Appends bytes without any length fields, for datagrams that are broken on purpose.
  Datagram& raw(const std::string& b) {
    bytes += b;
    return *this;
  }
};

// A reply that passes every check unless a case spoils it.
Datagram goodReply() {
  // Cases append to this datagram. A property added with the same key overrides the one here.
  return Datagram().prop("service_id", kService).prop("unique_id", "core-1").prop("name", "Study").prop("http_port", "9330");
}

// The addresses of this machine. A Core found at one of them is reached over 127.0.0.1.
const std::set<std::string> kLocal = {"192.168.1.20", "10.0.0.5"};

// The default sender is not in kLocal, so it is kept as the host unless the datagram names
// another.
std::optional<soodCore> parse(const Datagram& d, const std::string& sender = "192.168.1.7") {
  return soodParse(d.bytes, sender, kLocal);
}

TEST(SoodQuery, HasTheFixedLayoutAndAFreshTid) {
  const std::string q = soodQuery();
  // 68 fixed bytes plus a _tid value of 32 (0x20) hex digits.
  ASSERT_EQ(q.size(), 100u);
  // The lengths are given explicitly because the literals contain zero bytes, where a plain C
  // string would end. The parts are 25 + 36 + 7 = 68 bytes.
  const std::string head = std::string("SOOD\x02Q\x10query_service_id\x00\x24", 25) + kService + std::string("\x04_tid\x00\x20", 7);
  ASSERT_EQ(head.size(), 68u);
  EXPECT_EQ(q.substr(0, 68), head);
  const std::string tid = q.substr(68);
  EXPECT_EQ(tid.find_first_not_of("0123456789abcdef"), std::string::npos) << tid;

  // Each query carries its own _tid; collisions among 32 random hex digits
  // mean a broken random source.
  std::set<std::string> tids{tid};
  for (int i = 0; i < 50; ++i) {
    std::string other = soodQuery();
    ASSERT_EQ(other.substr(0, 68), head);
    tids.insert(other.substr(68));
  }
  // The first tid and the 50 from the loop, with no two alike.
  EXPECT_EQ(tids.size(), 51u);
}

TEST(SoodQuery, IsNotAReply) {
  // Our own query, looped back by multicast, must never pass as a Core.
  EXPECT_FALSE(soodParse(soodQuery(), "192.168.1.7", kLocal));
}

TEST(SoodParse, AcceptsAWellFormedReply) {
  // Properties the parser does not use are skipped and do not spoil the reply, even with an empty
  // value.
  auto core = parse(goodReply().prop("_tid", "ab").prop("unknown", ""));
  ASSERT_TRUE(core);
  EXPECT_EQ(core->UniqueID, "core-1");
  EXPECT_EQ(core->Host, "192.168.1.7");
  EXPECT_EQ(core->Name, "Study");
  EXPECT_EQ(core->Port, 9330);
}

TEST(SoodParse, RejectsMalformedAndForeignDatagrams) {
  const std::string good = goodReply().bytes;
  // Changes one byte in a copy of the good reply. The header has the magic at 0 to 3, the version
  // at 4 and the type at 5.
  auto withByte = [&](size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Several cases put the damage after a complete set of properties, so a parser that stopped
  // there and kept what it had read would fail. In the last length case the field says 3 but just
  // 2 bytes follow. Some literals are split because a and b would otherwise be read as part of the
  // hex escape.
  const Case cases[] = {
      {"empty", ""},
      {"header only, exactly 6 bytes", std::string("SOOD\x02R", 6)},
      {"query type", withByte(5, 'Q')},
      {"version 1", withByte(4, 1)},
      {"version 3", withByte(4, 3)},
      {"other magic", withByte(0, 'X')},
      {"key length 0", goodReply().raw(std::string("\x00", 1)).bytes},
      {"key length 0 before the properties", Datagram().raw(std::string("\x00", 1)).bytes + good.substr(6)},
      {"key runs past the end", goodReply().raw("\x05" "ab").bytes},
      {"value length field cut short", goodReply().raw(std::string("\x01k\x00", 3)).bytes},
      {"value length field missing", goodReply().raw("\x01k").bytes},
      {"value one byte past the end", goodReply().raw(std::string("\x01k\x00\x03" "ab", 6)).bytes},
      {"no service_id", Datagram().prop("unique_id", "c").prop("http_port", "1").bytes},
      {"service_id in upper case",
       Datagram().prop("service_id", "00720724-5143-4A9B-ABAC-0E50CBA674BB").prop("unique_id", "c").prop("http_port", "1").bytes},
      {"service_id without value", Datagram().prop("service_id", std::nullopt).prop("unique_id", "c").prop("http_port", "1").bytes},
      {"no unique_id", Datagram().prop("service_id", kService).prop("http_port", "1").bytes},
      {"empty unique_id", Datagram().prop("service_id", kService).prop("unique_id", "").prop("http_port", "1").bytes},
      {"unique_id without value",
       Datagram().prop("service_id", kService).prop("unique_id", std::nullopt).prop("http_port", "1").bytes},
      {"no http_port", Datagram().prop("service_id", kService).prop("unique_id", "c").bytes},
      {"service_id replaced by a wrong one", goodReply().prop("service_id", "other").bytes},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(soodParse(c.bytes, "192.168.1.7", kLocal)) << c.what;
  }
}

TEST(SoodParse, ReadsHttpPortAsPlainDecimalDigits) {
  struct Case {
    std::optional<std::string> text;
    std::optional<int> port;
  };
  // Leading zeros are allowed at any length, so the limit is on the value and not on the number of
  // digits. The largest port accepted is 2147483647, the maximum of a 32-bit int. Zero, signs,
  // spaces and other characters reject the whole reply.
  const Case cases[] = {
      {"9330", 9330},
      {"09330", 9330},
      {"1", 1},
      {"65536", 65536},  // out of range for TCP, but that is for the connection to find out
      {"000000000000000000000009330", 9330},
      {"2147483647", 2147483647},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"93a0", std::nullopt},
      {"+9330", std::nullopt},
      {"-9330", std::nullopt},
      {" 9330", std::nullopt},
      {"9330 ", std::nullopt},
      {"\xef\xbc\x99", std::nullopt},  // a full-width digit
      {"2147483648", std::nullopt},     // would wrap around
      {"4294976626", std::nullopt},     // 2^32 + 9330: must not come out as 9330
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = Datagram().prop("service_id", kService).prop("unique_id", "c").prop("http_port", c.text);
    auto core = parse(d);
    const std::string label = c.text ? "\"" + *c.text + "\"" : "no value";
    if (c.port) {
      // Stops the test here if there is no core, since the next line dereferences it.
      ASSERT_TRUE(core) << label;
      EXPECT_EQ(core->Port, *c.port) << label;
    } else {
      EXPECT_FALSE(core) << label;
    }
  }
}

TEST(SoodParse, NameFallsBackToRoonCore) {
  // Builds a new datagram on each call, because prop changes the one it is called on.
  auto base = [] { return Datagram().prop("service_id", kService).prop("unique_id", "c").prop("http_port", "9330"); };
  EXPECT_EQ(parse(base())->Name, "Roon Core");
  EXPECT_EQ(parse(base().prop("name", std::nullopt))->Name, "Roon Core");
  EXPECT_EQ(parse(base().prop("name", ""))->Name, "Roon Core");
  // The name is passed on byte for byte, including characters outside ASCII.
  EXPECT_EQ(parse(base().prop("name", "Büro · Core"))->Name, "Büro · Core");
}

TEST(SoodParse, PicksTheHostToConnectTo) {
  struct Case {
    const char* what;
    std::optional<std::string> replyaddr;
    std::string sender;
    std::string host;
  };
  // A _replyaddr that is not empty takes the place of the sender, and only then is the result
  // checked against the local addresses. In the last case the sender is local but the reply
  // address is not, so the host stays 192.168.1.50.
  const Case cases[] = {
      {"sender", std::nullopt, "192.168.1.7", "192.168.1.7"},
      {"_replyaddr wins", "192.168.1.50", "192.168.1.7", "192.168.1.50"},
      {"empty _replyaddr", "", "192.168.1.7", "192.168.1.7"},
      {"sender is this machine", std::nullopt, "192.168.1.20", "127.0.0.1"},
      {"_replyaddr is this machine", "10.0.0.5", "192.168.1.7", "127.0.0.1"},
      {"_replyaddr elsewhere, sent from here", "192.168.1.50", "192.168.1.20", "192.168.1.50"},
  };
  for (const auto& c : cases) {
    auto d = goodReply();
    // Without an address the property is left out altogether. The form that is present but has no
    // value is tested after the loop.
    if (c.replyaddr) d.prop("_replyaddr", *c.replyaddr);
    auto core = parse(d, c.sender);
    ASSERT_TRUE(core) << c.what;
    EXPECT_EQ(core->Host, c.host) << c.what;
  }
  auto noValue = goodReply().prop("_replyaddr", std::nullopt);
  EXPECT_EQ(parse(noValue)->Host, "192.168.1.7");
}

TEST(SoodParse, ALaterKeyReplacesTheEarlierOne) {
  // The good reply already holds these three keys, so each appears twice in the datagram.
  auto d = goodReply().prop("unique_id", "core-2").prop("name", "Kitchen").prop("http_port", "9100");
  auto core = parse(d);
  ASSERT_TRUE(core);
  EXPECT_EQ(core->UniqueID, "core-2");
  EXPECT_EQ(core->Name, "Kitchen");
  EXPECT_EQ(core->Port, 9100);

  // A wrong first service_id is repaired by a right second one.
  auto repaired = Datagram().prop("service_id", "x").prop("unique_id", "c").prop("http_port", "1").prop("service_id", kService);
  // The service id is judged after the whole datagram has been read, not when the first one is
  // met.
  EXPECT_TRUE(parse(repaired));
  // An empty later value replaces a good one.
  EXPECT_FALSE(parse(goodReply().prop("unique_id", "")));
  // A later property without value is skipped: the earlier value stands.
  auto skipped = parse(goodReply().prop("unique_id", std::nullopt).prop("name", std::nullopt));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->UniqueID, "core-1");
  EXPECT_EQ(skipped->Name, "Study");
}

TEST(SoodParse, KeysAreExactBytes) {
  // The longest key, a long value, and keys that only look alike.
  std::string longKey(255, 'k');
  // The longest value that can be sent, one byte short of the length that means no value.
  std::string longValue(65534, 'v');
  // Neither key may replace unique_id. One differs in case; the other has a tenth byte, a zero,
  // which a comparison as C strings would not see.
  auto d = goodReply().prop(longKey, longValue).prop("Unique_ID", "other").prop(std::string("unique_id\0", 10), "x");
  auto core = parse(d);
  ASSERT_TRUE(core);
  EXPECT_EQ(core->UniqueID, "core-1");
}

// --- LAN interfaces over a hand-made interface table ---

}  // namespace
}  // namespace vantro
