#pragma once
// Text helpers for everything that reads outside input: trimming, ASCII and
// Unicode case folding, decimal whole numbers. Each is defined once, here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantro {

// s without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
constexpr std::string_view trimSpace(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// s without ASCII white space and the Unicode space characters (no-break
// space, the en/em spaces, line and paragraph separators, …) at either end:
// pasted addresses and tokens bring those as often as plain ones.
std::string_view trimPastedSpace(std::string_view s) noexcept;

constexpr char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// text with A-Z lower-cased; every other byte as it is.
std::string lowerASCII(std::string_view text);

// Whether a and b are equal when A-Z count as a-z.
constexpr bool equalFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// Lower-cases text by the simple Unicode case mapping; invalid bytes stay as they are.
std::string lowerCased(std::string_view text);

// Whether a and b are equal without regard to letter case (simple Unicode case folding).
bool equalFold(std::string_view a, std::string_view b) noexcept;

// A host or host:port as a setting or a Host header may hold it: 1 to 255
// bytes of ASCII letters, digits and . - : [ ] _
bool validHost(std::string_view host) noexcept;

// Whether every byte of s is ASCII.
bool isASCII(std::string_view s) noexcept;

// A decimal whole number: an optional sign, then digits only, within 64 bits.
// Nothing for anything else, the empty text and a number out of range.
std::optional<int64_t> parseDecimal(std::string_view text) noexcept;

// As parseDecimal, but a number out of range gives the end of the range it
// ran past instead of nothing.
std::optional<int64_t> parseDecimalClamped(std::string_view text) noexcept;

// One Unicode character read from UTF-8.
struct Utf8Char {
  char32_t cp;       // U+FFFD for an invalid sequence
  size_t len;        // bytes taken, at least one
  bool valid = true;
};

// Decodes the character at s[i] (i < s.size()); the one place that knows
// which byte sequences are UTF-8, for every reader that walks text.
// Well-formed means what the JSON readers and writers hold to as well: no
// overlong form, no surrogate (U+D800-DFFF), nothing past U+10FFFF, no lead
// byte C0, C1 or F5-FF, and every continuation byte present. An invalid
// sequence yields U+FFFD for its longest valid prefix, at least one byte, so
// that the byte that broke it is read again as the start of the next
// character; a caller that replaces byte by byte steps one byte instead.
Utf8Char decodeUTF8(std::string_view s, size_t i) noexcept;

// Appends cp as UTF-8.
void appendUTF8(std::string& out, char32_t cp);

}  // namespace vantro
