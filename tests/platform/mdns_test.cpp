// What the announcer hands to avahi. Nothing here touches the network: the
// announcement itself is exercised inside namespaces by tests/e2e/test_mdns.py.
#include <gtest/gtest.h>

#include <avahi-common/strlst.h>

#include "platform/mdns_avahi.h"

namespace vantro {
namespace {

// Tests that checkService answers an empty string for a service it accepts and some text for one
// it refuses, and that txtList keeps the TXT strings in order. Both start from the valid service
// built here. Each call returns a fresh one, so a test can spoil a field without affecting the
// next. It has to stay valid, or the refusal cases would prove nothing about the field they spoil.
MdnsService vantroService() {
  MdnsService s;
  s.instance = "studio";
  s.type = "_vantro._tcp";
  s.domain = "local.";
  s.port = 8765;
  s.txt = {"app=Vantro Server", "version=1.2.4", "path=/now"};
  return s;
}

TEST(MdnsCheck, AcceptsTheServerAnnouncement) {
  EXPECT_EQ(avahi::checkService(vantroService()), "");
  auto s = vantroService();
  s.instance = "Büro PC (2) · Vantro";  // instance names are free UTF-8 text
  EXPECT_EQ(avahi::checkService(s), "");
  // 63 bytes is the most a DNS label holds; the refusal table below takes 64.
  s.instance = std::string(63, 'x');
  EXPECT_EQ(avahi::checkService(s), "");
}

TEST(MdnsCheck, RefusesWhatAvahiWouldRefuseLater) {
  struct Case {
    const char* what;
    void (*spoil)(MdnsService&);
  };
  // The length cases go one byte over: "k=" and 254 more make 256, where a TXT string holds 255.
  const Case cases[] = {
      {"empty instance", [](MdnsService& s) { s.instance.clear(); }},
      {"instance over 63 bytes", [](MdnsService& s) { s.instance = std::string(64, 'x'); }},
      {"type without protocol", [](MdnsService& s) { s.type = "_vantro"; }},
      {"type with a bad protocol", [](MdnsService& s) { s.type = "_vantro._xyz"; }},
      {"domain label over 63 bytes", [](MdnsService& s) { s.domain = std::string(64, 'd') + ".local."; }},
      {"port 0", [](MdnsService& s) { s.port = 0; }},
      {"empty TXT string", [](MdnsService& s) { s.txt.push_back(""); }},
      {"TXT string over 255 bytes", [](MdnsService& s) { s.txt.push_back(std::string("k=").append(254, 'v')); }},
  };
  for (const auto& c : cases) {
    auto s = vantroService();
    c.spoil(s);
    EXPECT_NE(avahi::checkService(s), "") << c.what;
  }
}

TEST(MdnsTxt, GoesOnTheWireInTheGivenOrder) {
  auto list = avahi::txtList(vantroService().txt);
  uint8_t wire[256];
  size_t n = avahi_string_list_serialize(list.get(), wire, sizeof wire);
  std::string got(reinterpret_cast<char*>(wire), n);
  // A length byte precedes each string: 17, 13 and 9. The literals are split because \x11 would
  // otherwise take the a of "app" as another hex digit.
  EXPECT_EQ(got, std::string("\x11" "app=Vantro Server" "\x0d" "version=1.2.4" "\x09" "path=/now"));
  EXPECT_EQ(avahi::txtList({}).get(), nullptr);
}

}  // namespace
}  // namespace vantro
