// The one UTF-8 walker every text reader steps through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.h"

namespace vantro {
namespace {

// The code point reported for a broken sequence. A well-formed U+FFFD in the text has the same
// value, so the tests check valid as well.
constexpr char32_t kBad = 0xFFFD;

// Each row decodes the first character of its text.
TEST(DecodeUTF8, WellFormedAndBrokenSequences) {
  // For a broken sequence, len counts the bytes that could still have begun a valid one. F0 9F C3
  // A9 gives 2, since F0 9F is a good start and C3 is no continuation byte. E0 80 80 gives 1,
  // because E0 must be followed by A0 to BF, so the first 80 already cannot belong to it.
  struct Case {
    const char* name;
    // A std::string, so that the NUL row can hold its one zero byte; a C string would end there
    // and be empty.
    std::string text;
    char32_t cp;
    size_t len;
    bool valid;
  } cases[] = {
      {"ASCII", "A", U'A', 1, true},
      {"NUL", std::string(1, '\0'), 0, 1, true},
      {"lowest two-byte", "\xc2\x80", 0x80, 2, true},
      {"highest two-byte", "\xdf\xbf", 0x7FF, 2, true},
      {"lowest three-byte", "\xe0\xa0\x80", 0x800, 3, true},
      {"last before the surrogates", "\xed\x9f\xbf", 0xD7FF, 3, true},
      {"first after the surrogates", "\xee\x80\x80", 0xE000, 3, true},
      {"highest three-byte", "\xef\xbf\xbf", 0xFFFF, 3, true},
      {"lowest four-byte", "\xf0\x90\x80\x80", 0x10000, 4, true},
      {"emoji", "\xf0\x9f\x8e\xb5", 0x1F3B5, 4, true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"followed by more", "\xc3\xa9z", 0xE9, 2, true},

      {"overlong C0", "\xc0\x80", kBad, 1, false},
      {"overlong C1", "\xc1\xbf", kBad, 1, false},
      {"overlong three-byte", "\xe0\x80\x80", kBad, 1, false},
      {"overlong three-byte, top", "\xe0\x9f\xbf", kBad, 1, false},
      {"overlong four-byte", "\xf0\x80\x80\x80", kBad, 1, false},
      {"overlong four-byte, top", "\xf0\x8f\xbf\xbf", kBad, 1, false},

      {"high surrogate", "\xed\xa0\x80", kBad, 1, false},
      {"low surrogate", "\xed\xbf\xbf", kBad, 1, false},

      {"U+110000", "\xf4\x90\x80\x80", kBad, 1, false},
      {"lead F5", "\xf5\x80\x80\x80", kBad, 1, false},
      {"lead F7", "\xf7\xbf\xbf\xbf", kBad, 1, false},
      {"lead F8", "\xf8\x88\x80\x80\x80", kBad, 1, false},
      {"FE", "\xfe", kBad, 1, false},
      {"FF", "\xff", kBad, 1, false},

      {"two-byte cut at the end", "\xc3", kBad, 1, false},
      {"three-byte cut after two", "\xe2\x82", kBad, 2, false},
      {"four-byte cut after three", "\xf0\x9f\x8e", kBad, 3, false},
      {"three-byte broken by ASCII", "\xe2\x82(", kBad, 2, false},
      {"four-byte broken by a lead byte", "\xf0\x9f\xc3\xa9", kBad, 2, false},

      {"lone continuation 80", "\x80", kBad, 1, false},
      {"lone continuation BF", "\xbf\xbf", kBad, 1, false},
  };
  for (const Case& c : cases) {
    const Utf8Char d = decodeUTF8(c.text, 0);
    EXPECT_EQ(d.cp, c.cp) << c.name;
    EXPECT_EQ(d.len, c.len) << c.name;
    EXPECT_EQ(d.valid, c.valid) << c.name;
  }
}

// Walking a text visits every byte once, and the byte that broke a sequence
// is read again as the start of the next character.
TEST(DecodeUTF8, WalkRereadsTheByteThatBrokeASequence) {
  // The 13 bytes split as 1, 2, 2, 1, 4, 1, 1, 1. E2 82 is cut short by C3, which then starts the
  // two-byte U+00E9. ED cannot be followed by A0, so the surrogate at the end comes out as three
  // single broken bytes.
  const std::string text = "a\xe2\x82\xc3\xa9\x80\xf0\x9f\x8e\xb5\xed\xa0\x80";
  struct Step {
    char32_t cp;
    size_t len;
    bool valid;
  };
  const std::vector<Step> want = {
      {U'a', 1, true}, {kBad, 2, false}, {0xE9, 2, true}, {kBad, 1, false}, {0x1F3B5, 4, true},
      {kBad, 1, false}, {kBad, 1, false}, {kBad, 1, false},
  };
  std::vector<Step> got;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char d = decodeUTF8(text, i);
    // A length of 0 would keep i in place and loop forever, so the test stops here instead.
    ASSERT_GE(d.len, 1u);
    got.push_back({d.cp, d.len, d.valid});
    i += d.len;
  }
  // Fatal on a mismatch, because the loop below indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(got[k].cp, want[k].cp) << "step " << k;
    EXPECT_EQ(got[k].len, want[k].len) << "step " << k;
    EXPECT_EQ(got[k].valid, want[k].valid) << "step " << k;
  }
}

}  // namespace
}  // namespace vantro
