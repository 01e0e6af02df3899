/*
 * Works byte by byte on UTF-8 and decimal text held in string views, with no shared mutable state.
 * ASCII is settled on the byte itself; the case functions pass other characters through one
 * decoder, which reports how far to step, and then through utf8proc's one-to-one mappings. Number
 * parsing runs in two stages: a scan yields sign, magnitude and the reason for failure, and the
 * public parsers turn that into a signed value, a clamp or nothing.
 */
#include "util/text.h"

#include <utf8proc.h>

#include <charconv>
#include <limits>

namespace vantro {

namespace {

// Each entry is one whole UTF-8 sequence, lead byte included, so in well-formed text a match at
// the end cannot be the tail of another character, and the order of entries does not matter.
constexpr std::string_view kUnicodeSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

constexpr bool asciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The length of the space character s starts (or, with atEnd, ends) with; 0 for none.
size_t spaceAt(std::string_view s, bool atEnd) noexcept {
  if (s.empty()) return 0;
  if (asciiSpace(atEnd ? s.back() : s.front())) return 1;
  for (auto sp : kUnicodeSpaces)
    if (atEnd ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  return 0;
}

// Reads the magnitude of an optionally signed run of decimal digits.
struct Magnitude {
  // The value counts only when digits is set and overflow is not; in the other cases it stays 0.
  bool negative = false;
  bool digits = false;    // the text is a sign and digits only
  bool overflow = false;  // more than 64 bits
  uint64_t value = 0;
};

Magnitude readMagnitude(std::string_view s) noexcept {
  Magnitude m;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    m.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return m;
  // Checked before converting, so that a stray character and a number too large stay distinct: the
  // clamping parser refuses the first and clamps the second.
  for (char c : s)
    if (c < '0' || c > '9') return m;
  m.digits = true;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), m.value);
  m.overflow = ec != std::errc() || end != s.data() + s.size();
  return m;
}

constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

// Each pass drops one space character from an end until none matches or the view is empty. The
// result points into the caller's bytes and lives no longer than they do.
std::string_view trimPastedSpace(std::string_view s) noexcept {
  while (size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return s;
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool isASCII(std::string_view s) noexcept {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// For E2 82 AC, the lead leaves 2 with two bytes needed; shifting in six bits each gives 0x82,
// then 0x20AC, with length 3.
Utf8Char decodeUTF8(std::string_view s, size_t i) noexcept {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    // Text that ends early takes only the bytes present: a final E2 82 gives length 2, so a caller
    // stepping by the length stops exactly at the end.
    if (i + k >= s.size()) return {kReplacement, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {kReplacement, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

// The value is not checked, so callers must pass a code point that UTF-8 can carry.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lowerCased(std::string_view text) {
  std::string out;
  // Only a first guess: a mapping can change the byte length, as U+023A (two bytes) becomes U+2C65
  // (three).
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(asciiLower(c));
      ++i;
      continue;
    }
    const Utf8Char d = decodeUTF8(text, i);
    // Tests the flag rather than the code point, because a genuine U+FFFD in the text decodes to
    // the same value.
    if (d.valid) appendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
    else out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

// The two indices move separately, since equal characters may differ in length: the Kelvin sign
// takes three bytes and matches a one-byte k.
bool equalFold(std::string_view a, std::string_view b) noexcept {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(static_cast<char>(ca)) != asciiLower(static_cast<char>(cb))) return false;
      ++i, ++j;
      continue;
    }
    const Utf8Char da = decodeUTF8(a, i);
    const Utf8Char db = decodeUTF8(b, j);
    if (da.cp != db.cp) {
      const auto x = static_cast<utf8proc_int32_t>(da.cp), y = static_cast<utf8proc_int32_t>(db.cp);
      // Either mapping may agree: final and medial sigma have different lower-case forms but share
      // one capital.
      if (utf8proc_tolower(x) != utf8proc_tolower(y) && utf8proc_toupper(x) != utf8proc_toupper(y)) return false;
    } else if ((!da.valid || !db.valid) && a.substr(i, da.len) != b.substr(j, db.len)) {
      return false;  // two different broken sequences are not the same text
    }
    i += da.len;
    j += db.len;
  }
  return i == a.size() && j == b.size();
}

std::optional<int64_t> parseDecimal(std::string_view text) noexcept {
  const Magnitude m = readMagnitude(text);
  if (!m.digits || m.overflow) return std::nullopt;
  if (m.negative) {
    if (m.value > kMaxPositive + 1) return std::nullopt;
    // The lowest value has a magnitude of 2^63, which int64_t cannot hold as a positive number, so
    // it is returned directly instead of negated.
    return m.value == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(m.value);
  }
  if (m.value > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(m.value);
}

std::optional<int64_t> parseDecimalClamped(std::string_view text) noexcept {
  const Magnitude m = readMagnitude(text);
  if (!m.digits) return std::nullopt;
  // With digits confirmed, this fails only on range, so the sign alone picks the end:
  // 99999999999999999999 gives the maximum, while 12a has already returned nothing.
  if (auto v = parseDecimal(text)) return v;
  return m.negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

bool validHost(std::string_view host) noexcept {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vantro
