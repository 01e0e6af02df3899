// The shared text and JSON helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/text.h"

namespace vantro {
namespace {

// The feed's strings are escaped exactly as the API's JSON writer does.
TEST(JSONString, MatchesTheJSONWriter) {
  // The rows from "\xff" on break UTF-8 in different ways: stray bytes, cut sequences, overlong
  // forms, a surrogate, and values past the last code point. "a\x80" "b" is written in two pieces
  // because b is a hex digit and would otherwise be read as part of the escape.
  const std::string cases[] = {
      "plain",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t\x01\x1f\x7f",
      "<a href=\"x\">&amp;</a>",
      "\u00e9\u65e5\U0001F3B5",
      "\xff",
      "a\x80" "b",
      "\xc3",
      "\xc3(",
      "\xe2\x82",
      "\xe2\x82(",
      "\xe0\x80\x80",
      "\xed\xa0\x80",
      "\xf0\x9f\x8e",
      "\xf4\x90\x80\x80",
      "\xf5\xc0\xc1",
      "\xef\xbf\xbd",
      "\u2028\u2029",
  };
  for (const auto& s : cases) {
    std::string mine;
    appendJSONString(mine, s);
    // With ensure_ascii false, dump keeps well-formed non-ASCII text as it is, and the replace
    // handler puts U+FFFD where it would otherwise throw on broken UTF-8.
    EXPECT_EQ(mine, nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << s;
  }
}

TEST(JSONString, EscapesHTMLOnRequest) {
  std::string out;
  appendJSONString(out, "<b>&\"", JsonEscape::file);
  EXPECT_EQ(out, R"("\u003cb\u003e\u0026\"")");
  out.clear();
  appendJSONString(out, "<b>&", JsonEscape::answer);
  EXPECT_EQ(out, R"("<b>&")");
}

TEST(CaseHelpers, LowerAndFold) {
  EXPECT_EQ(lowerCased("ROON"), "roon");
  EXPECT_EQ(lowerCased("K\u00dcCHE"), "k\u00fcche");
  EXPECT_EQ(lowerCased("a\xffZ"), "a\xffz");
  EXPECT_TRUE(equalFold("Living Room", "living ROOM"));
  EXPECT_TRUE(equalFold("K\u00fcche", "K\u00dcCHE"));
  EXPECT_FALSE(equalFold("Kitchen", "Kitche"));
  EXPECT_FALSE(equalFold("Kitchen", "Kitchens"));
  // Two different broken bytes must not match, as they would if both were compared as the
  // replacement character.
  EXPECT_FALSE(equalFold("\xff", "\xfe"));
  EXPECT_TRUE(equalFold("", ""));
}

TEST(ParseDecimal, Table) {
  EXPECT_EQ(parseDecimal("0"), 0);
  EXPECT_EQ(parseDecimal("42"), 42);
  EXPECT_EQ(parseDecimal("+7"), 7);
  EXPECT_EQ(parseDecimal("-7"), -7);
  EXPECT_EQ(parseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseDecimal("-9223372036854775808"), INT64_MIN);
  // The number one past INT64_MAX is refused, not wrapped or clamped, and so is text with anything
  // before or after the digits.
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1x", "0x10", "9223372036854775808", "1.0"})
    EXPECT_FALSE(parseDecimal(bad)) << bad;
}

// Clamping applies only to well-formed numbers that are too large; malformed text still gives no
// value.
TEST(ParseDecimal, ClampedKeepsTheSideItRanPast) {
  EXPECT_EQ(parseDecimalClamped("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(parseDecimalClamped("-99999999999999999999"), INT64_MIN);
  EXPECT_EQ(parseDecimalClamped("12"), 12);
  for (const char* bad : {"", "+", "1x", " 1", "0x10"}) EXPECT_FALSE(parseDecimalClamped(bad)) << bad;
}

// The bytes are a no-break space (C2 A0), a narrow no-break space (E2 80 AF) and an ideographic
// space (E3 80 80), mixed with plain spaces and a tab.
TEST(TrimPastedSpace, TakesUnicodeSpacesFromBothEnds) {
  EXPECT_EQ(trimPastedSpace("\xC2\xA0 192.168.1.20:32400\xE2\x80\xAF\t"), "192.168.1.20:32400");
  EXPECT_EQ(trimPastedSpace("a\xC2\xA0" "b"), "a\xC2\xA0" "b");  // only at the ends
  EXPECT_EQ(trimPastedSpace("\xE3\x80\x80"), "");
  EXPECT_EQ(trimSpace("\xC2\xA0x"), "\xC2\xA0x");  // the ASCII trim leaves them
}

// Both readers of a text member on one object: memberText gives the empty
// text for anything but text; readMemberText leaves its field for an absent
// or null member and refuses one of another type.
TEST(MemberText, ReadsTextAndTellsAbsentFromWrongType) {
  const nlohmann::json obj = {
      {"title", "Song"}, {"Artist", "Band"}, {"artist2", nullptr}, {"count", 3}, {"list", nlohmann::json::array({"a"})},
      {"empty", ""},     {"ZONE", "upper"},  {"zone", "lower"},
  };
  // match is passed to memberText alone, so one row can differ between the two readers. For
  // "TITLE" with exact, memberText finds nothing while readMemberText still reads "Song". For
  // "Zone" no member has that exact name, and the any-case search settles on "ZONE", which sorts
  // before "zone".
  struct Case {
    const char* name;
    MemberName match;
    std::string text;   // memberText
    bool read;          // readMemberText's answer (any case)
    std::string field;  // the field after readMemberText, from "kept"
  } cases[] = {
      {"title", MemberName::exact, "Song", true, "Song"},
      {"TITLE", MemberName::exact, "", true, "Song"},
      {"TITLE", MemberName::anyCase, "Song", true, "Song"},
      {"artist", MemberName::anyCase, "Band", true, "Band"},
      {"artist2", MemberName::anyCase, "", true, "kept"},
      {"missing", MemberName::anyCase, "", true, "kept"},
      {"count", MemberName::anyCase, "", false, "kept"},
      {"list", MemberName::anyCase, "", false, "kept"},
      {"empty", MemberName::exact, "", true, ""},
      {"zone", MemberName::anyCase, "lower", true, "lower"},  // the exact name before one that differs in case
      {"Zone", MemberName::exact, "", true, "upper"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memberText(obj, c.name, c.match), c.text) << c.name;
    std::string field = "kept";
    EXPECT_EQ(readMemberText(obj, c.name, field), c.read) << c.name;
    EXPECT_EQ(field, c.field) << c.name;
  }
  const nlohmann::json notObjects[] = {"title", nlohmann::json::array({"title"}), nullptr};
  // A value that is not an object counts as one without the member, so readMemberText answers true
  // and leaves the field alone instead of reporting a wrong type.
  for (const nlohmann::json& notObject : notObjects) {
    EXPECT_EQ(memberText(notObject, "title", MemberName::exact), "") << notObject.dump();
    EXPECT_EQ(memberText(notObject, "title"), "") << notObject.dump();
    std::string field = "kept";
    EXPECT_TRUE(readMemberText(notObject, "title", field)) << notObject.dump();
    EXPECT_EQ(field, "kept");
  }
}

}  // namespace
}  // namespace vantro
