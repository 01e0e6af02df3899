// Validators and long-poll values: the entity tag of an answer, the
// If-None-Match comparison and the clamp of the long poll's wait.
#include <gtest/gtest.h>

#include "util/hash.h"
#include "web/events.h"

namespace vantro {
namespace {

TEST(EntityTag, HashOfTheBytesInQuotes) {
  EXPECT_EQ(fnv1a(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(entityTag("a", false), "\"af63dc4c8601ec8c\"");
  EXPECT_NE(entityTag("a", false), entityTag("b", false));
}

TEST(EntityTag, FeedTagLeavesTheBuildTimeOut) {
  const std::string at1 = R"({"title":"A","updated":1700000000.123,"volume":null})";
  const std::string at2 = R"({"title":"A","updated":1700000009.999,"volume":null})";
  const std::string other = R"({"title":"B","updated":1700000000.123,"volume":null})";
  EXPECT_EQ(entityTag(at1, true), entityTag(at2, true));
  EXPECT_NE(entityTag(at1, true), entityTag(other, true));
  EXPECT_TRUE(entityTag(at1, true).starts_with("W/\""));
  // Every feed of a "/sources" answer, the last member of an object included.
  EXPECT_EQ(entityTag(R"({"plex":{"updated":1.000},"roon":{"updated":2.000}})", true),
            entityTag(R"({"plex":{"updated":3.500},"roon":{"updated":4.250}})", true));
  // Text that only looks like the member inside a string value is kept.
  EXPECT_NE(entityTag(R"({"title":"x\"updated\":1","updated":1.0})", true),
            entityTag(R"({"title":"x\"updated\":2","updated":1.0})", true));
}

TEST(NoneMatch, Table) {
  const std::string tag = "W/\"00ff00ff00ff00ff\"";
  struct Case {
    std::string_view header;
    bool hit;
  } cases[] = {
      {"W/\"00ff00ff00ff00ff\"", true},
      {"\"00ff00ff00ff00ff\"", true},  // weak comparison
      {"\"1\", W/\"00ff00ff00ff00ff\"", true},
      {"\"1\",\"00ff00ff00ff00ff\" ", true},
      {"*", true},
      {" * ", true},
      {"\"00ff00ff00ff00fe\"", false},
      {"00ff00ff00ff00ff", false},  // unquoted: not that tag
      {"", false},
      {",,", false},
  };
  for (const auto& c : cases) EXPECT_EQ(noneMatchHits(c.header, tag), c.hit) << c.header;
}

TEST(LongPollSeconds, ClampedToAMinute) {
  struct Case {
    std::string_view text;
    int seconds;
  } cases[] = {{"", 0}, {"0", 0}, {"-5", 0}, {"abc", 0}, {"1.5", 0}, {"1", 1}, {"60", 60}, {"61", 60},
               {"99999999999999999999", 0}, {"+30", 30}};
  for (const auto& c : cases) EXPECT_EQ(longPollSeconds(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace vantro
