// MOO framing: what a received message parses to, and the bytes we write.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sources/roon/moo.h"

namespace vantro {
namespace {

// One row of the table. When ok is false the loop stops after checking that nothing was parsed, so
// such rows leave the later fields at their defaults.
struct ParseCase {
  const char* what;
  std::string data;
  bool ok;
  std::string verb = {}, service = {}, name = {}, requestID = {}, body = {};
};

// Builds a JSON body of exactly 120 bytes, the length that rows of the table announce as a
// literal.
std::string body120() {
  std::string b = "{\"zones_changed\":[{\"zone_id\":\"z1\",\"state\":\"playing\",\"display_name\":\"";
  // The 4 is the length of the closing text added below. The opening text has 68 bytes, so 48 fill
  // bytes are added: 68 + 48 + 4 = 120. The opening must stay at 116 bytes or less, or the
  // unsigned subtraction wraps around.
  b += std::string(120 - b.size() - 4, 'k');
  b += "\"}]}";
  return b;
}

TEST(ParseMOO, Table) {
  const std::string b = body120();
  // Checked before the table, so that a change to the helper fails here and not as a puzzling body
  // mismatch in a row.
  ASSERT_EQ(b.size(), 120u);
  // Two kinds of trouble are told apart. Without a first line of three words starting with "MOO/",
  // or without a blank line, there is no message at all. A bad length, a short body or a content
  // type other than exactly application/json still gives a message, but with an empty body. The
  // blank line must be two bare newlines in a row: "\r\n\r\n" doesn't contain that, while "\r\n\n"
  // does. There the carriage return stays in the name but is trimmed from the header value.
  const std::vector<ParseCase> cases = {
      {"response without body", "MOO/1 COMPLETE Success\nRequest-Id: 3\n\n", true, "COMPLETE", "", "Success", "3", ""},
      {"request splits service and method", "MOO/1 REQUEST com.roonlabs.ping:1/ping\nRequest-Id: 12\n\n", true,
       "REQUEST", "com.roonlabs.ping:1", "ping", "12", ""},
      {"method keeps later slashes", "MOO/1 REQUEST a:1/b/c\nRequest-Id: 1\n\n", true, "REQUEST", "a:1", "b/c", "1", ""},
      {"request without slash has no service", "MOO/1 REQUEST ping\nRequest-Id: 1\n\n", true, "REQUEST", "", "ping",
       "1", ""},
      {"body of the announced length",
       "MOO/1 CONTINUE Changed\nRequest-Id: 4\nContent-Length: 120\nContent-Type: application/json\n\n" + b, true,
       "CONTINUE", "", "Changed", "4", b},
      {"bytes past the length are ignored",
       "MOO/1 CONTINUE Changed\nRequest-Id: 4\nContent-Length: 2\nContent-Type: application/json\n\n{}garbage", true,
       "CONTINUE", "", "Changed", "4", "{}"},
      {"content type with parameters gives no body",
       "MOO/1 CONTINUE Changed\nRequest-Id: 4\nContent-Length: 120\nContent-Type: application/json; charset=utf-8\n\n" +
           b,
       true, "CONTINUE", "", "Changed", "4", ""},
      {"missing content type gives no body", "MOO/1 COMPLETE Success\nRequest-Id: 4\nContent-Length: 2\n\n{}", true,
       "COMPLETE", "", "Success", "4", ""},
      {"short body gives no body but a message",
       "MOO/1 COMPLETE Success\nRequest-Id: 5\nContent-Length: 500\nContent-Type: application/json\n\n" +
           std::string(100, 'x'),
       true, "COMPLETE", "", "Success", "5", ""},
      {"zero length gives no body",
       "MOO/1 COMPLETE Success\nRequest-Id: 5\nContent-Length: 0\nContent-Type: application/json\n\n{}", true,
       "COMPLETE", "", "Success", "5", ""},
      {"length that is not a number counts as zero",
       "MOO/1 COMPLETE Success\nRequest-Id: 5\nContent-Length: 2x\nContent-Type: application/json\n\n{}", true,
       "COMPLETE", "", "Success", "5", ""},
      {"negative length gives no body",
       "MOO/1 COMPLETE Success\nRequest-Id: 5\nContent-Length: -2\nContent-Type: application/json\n\n{}", true,
       "COMPLETE", "", "Success", "5", ""},
      {"repeated key takes the last value",
       "MOO/1 COMPLETE Success\nRequest-Id: 5\nRequest-Id: 6\nContent-Length: 1\nContent-Length: 2\nContent-Type: "
       "application/json\n\n{}",
       true, "COMPLETE", "", "Success", "6", "{}"},
      {"header keys are case-sensitive", "MOO/1 COMPLETE Success\nrequest-id: 7\n\n", true, "COMPLETE", "", "Success",
       "", ""},
      {"values are trimmed", "MOO/1 COMPLETE Success\nRequest-Id:   7  \n\n", true, "COMPLETE", "", "Success", "7", ""},
      {"line without colon is skipped", "MOO/1 COMPLETE Success\nnonsense\nRequest-Id: 8\n\n", true, "COMPLETE", "",
       "Success", "8", ""},
      {"more than three words stay in the name", "MOO/1 COMPLETE Not Found\nRequest-Id: 9\n\n", true, "COMPLETE", "",
       "Not Found", "9", ""},
      {"unknown verb is kept", "MOO/2 WHATEVER X\nRequest-Id: 9\n\n", true, "WHATEVER", "", "X", "9", ""},
      {"no header lines at all", "MOO/1 COMPLETE Success\n\n", true, "COMPLETE", "", "Success", "", ""},
      {"carriage returns stay in the name", "MOO/1 COMPLETE Registered\r\nRequest-Id: 1\r\n\n", true, "COMPLETE", "",
       "Registered\r", "1", ""},
      {"two words are not MOO", "MOO/1 COMPLETE\nRequest-Id: 1\n\n", false},
      {"HTTP is not MOO", "HTTP/1.1 200 OK\n\n", false},
      {"short protocol is not MOO", "MOO 200 OK\n\n", false},
      {"no blank line is not MOO", "MOO/1 COMPLETE Success\nRequest-Id: 1\n", false},
      {"CRLF blank line is not MOO", "MOO/1 COMPLETE Success\r\nRequest-Id: 1\r\n\r\n", false},
      {"empty data", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parseMOO(c.data);
    // Stops at a mismatch, because the fields below can be read just when a message was parsed.
    ASSERT_EQ(m.has_value(), c.ok);
    if (!m) continue;
    EXPECT_EQ(m->Verb, c.verb);
    EXPECT_EQ(m->Service, c.service);
    EXPECT_EQ(m->Name, c.name);
    EXPECT_EQ(m->RequestID, c.requestID);
    EXPECT_EQ(m->Body, c.body);
  }
}

TEST(EncodeMOO, ExactBytes) {
  // A null body leaves out both content headers, and the message ends with the blank line.
  EXPECT_EQ(encodeMOO("MOO/1 REQUEST com.roonlabs.registry:1/info", "0", nullptr),
            "MOO/1 REQUEST com.roonlabs.registry:1/info\nRequest-Id: 0\n\n");

  // The announced 22 is the compact JSON text: 18 bytes for the quoted key, one for the colon, one
  // for the 0 and two for the braces.
  nlohmann::json body = {{"subscription_key", 0}};
  EXPECT_EQ(encodeMOO("MOO/1 REQUEST com.roonlabs.transport:2/subscribe_zones", "2", &body),
            "MOO/1 REQUEST com.roonlabs.transport:2/subscribe_zones\nRequest-Id: 2\nContent-Length: 22\n"
            "Content-Type: application/json\n\n{\"subscription_key\":0}");

  // Length counts bytes, not characters.
  nlohmann::json wide = {{"message", "Feed \u2026"}};
  const std::string bytes = encodeMOO("MOO/1 COMPLETE Success", "7", &wide);
  EXPECT_NE(bytes.find("Content-Length: 22\n"), std::string::npos) << bytes;

  // A body that cannot be encoded goes out empty, announced as such.
  nlohmann::json bad = {{"x", std::string("\xff\xfe")}};
  // The two bytes aren't valid UTF-8, which nlohmann::json refuses to dump by default. Unlike with
  // a null body, the content headers are still written, with length 0.
  EXPECT_EQ(encodeMOO("MOO/1 COMPLETE Success", "1", &bad),
            "MOO/1 COMPLETE Success\nRequest-Id: 1\nContent-Length: 0\nContent-Type: application/json\n\n");
}

TEST(EncodeMOO, RoundTrip) {
  // The last body has a blank line inside its text. JSON writes newlines in strings as escapes, so
  // it can't be mistaken for the end of the headers.
  const std::vector<nlohmann::json> bodies = {
      nlohmann::json::object(), nlohmann::json::array({1, 2, 3}),
      {{"zones", {{{"zone_id", "a"}, {"display_name", "Kitchen \u00b7 2"}, {"state", "playing"}}}}},
      {{"text", "line\nbreak\n\nand blank lines"}}};
  for (const auto& b : bodies) {
    const std::string bytes = encodeMOO("MOO/1 CONTINUE Changed", "41", &b);
    auto m = parseMOO(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Verb, "CONTINUE");
    EXPECT_EQ(m->Name, "Changed");
    EXPECT_EQ(m->RequestID, "41");
    // Compares values, not text. A lost body would fail too, since parsing an empty string throws.
    EXPECT_EQ(nlohmann::json::parse(m->Body), b);
  }
  // Without a body the message parses to an empty Body, so it is compared directly and not handed
  // to the JSON parser. A request also gets its service and method back as separate fields.
  auto none = parseMOO(encodeMOO("MOO/1 REQUEST com.roonlabs.ping:1/ping", "5", nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Service, "com.roonlabs.ping:1");
  EXPECT_EQ(none->Name, "ping");
  EXPECT_EQ(none->Body, "");
}


}  // namespace
}  // namespace vantro
