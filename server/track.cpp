/*
 * Writes a Track as the feed's JSON object and supplies the text routines for it. Track::JSON()
 * passes its fields to a FeedWriter, which folds them to ASCII when asked and then quotes them
 * through appendJSONString(). Folding, quoting, lowerCased() and equalFold() share decodeAt(), so
 * they agree on where a character ends and what counts as broken UTF-8. Each takes pure ASCII on a
 * short path and decodes only bytes from 0x80 up.
 */
#include "track.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

#include "artwork.h"

namespace vantro {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// len is how many bytes to step over and is at least 1, so loops that advance by it always end.
// valid tells a broken sequence from a genuine U+FFFD in the text, as both give the same cp.
struct Decoded {
  char32_t cp;
  size_t len;
  bool valid = true;
};

// Decodes the character at s[i] (which is not ASCII). An invalid sequence
// yields U+FFFD for its longest valid prefix, at least one byte, so that the
// byte that broke it is read again as the start of the next character.
Decoded decodeAt(std::string_view s, size_t i) noexcept {
  // The first byte fixes the number of bytes to follow and the bits it contributes. E2 82 AC
  // starts with 2, becomes 0x82 and ends as 0x20AC, the euro sign, with len 4 - 1 = 3.
  const auto b0 = static_cast<unsigned char>(s[i]);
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
    // Lone continuation bytes (80 to BF), C0 and C1, which could only begin overlong forms, and F5
    // and above start no character.
    return {kReplacement, 1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    // Here k is the number of bytes accepted so far. E2 82 followed by "A" fails at k = 2, so two
    // bytes are consumed and the "A" is read next as itself.
    if (i + k >= s.size()) return {kReplacement, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {kReplacement, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

// Doesn't check cp, so callers must pass a real code point. U+00E9 takes the two-byte form: 0xC0 |
// 3 gives C3 and 0x80 | 0x29 gives A9.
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

constexpr unsigned char asciiLower(unsigned char c) noexcept { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool isASCII(std::string_view s) noexcept {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

struct Fold {
  char32_t cp;
  std::string_view to;
};

// Letters whose decomposition loses them (ı, ß, æ, ø, œ) or keeps no ASCII
// (typographic quotes and dashes), sorted by code point.
constexpr std::array<Fold, 26> kFolds = {{
    {0x00C6, "AE"}, {0x00C7, "C"},  {0x00D6, "O"},   {0x00D8, "O"}, {0x00DC, "U"}, {0x00DF, "ss"}, {0x00E6, "ae"},
    {0x00E7, "c"},  {0x00F6, "o"},  {0x00F8, "o"},   {0x00FC, "u"}, {0x011E, "G"}, {0x011F, "g"},  {0x0130, "I"},
    {0x0131, "i"},  {0x0152, "OE"}, {0x0153, "oe"},  {0x015E, "S"}, {0x015F, "s"}, {0x2013, "-"},  {0x2014, "-"},
    {0x2018, "'"},  {0x2019, "'"},  {0x201C, "\""},  {0x201D, "\""}, {0x2026, "..."},
}};

// A binary search, which is why kFolds must stay sorted. An empty result means "not in the table",
// so no entry may fold to empty text.
std::string_view folded(char32_t cp) noexcept {
  auto it = std::lower_bound(kFolds.begin(), kFolds.end(), cp, [](const Fold& f, char32_t c) { return f.cp < c; });
  return it != kFolds.end() && it->cp == cp ? it->to : std::string_view{};
}

// Appends the ASCII folding of s. Decomposing one character at a time gives
// the same ASCII as decomposing the whole text: canonical reordering only
// moves combining marks, and those are dropped.
void foldAppend(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Decoded d = decodeAt(s, i);
    i += d.len;
    // The table goes first, because decomposition would drop these characters or, for "ö", leave
    // the same letter at more cost.
    if (std::string_view to = folded(d.cp); !to.empty()) {
      out += to;
      continue;
    }
    std::array<utf8proc_int32_t, 32> buf;
    int boundclass = 0;
    const auto opts = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
    // Compatibility decomposition splits "é" into "e" and a combining accent, and the ligature
    // U+FB01 into "f" and "i".
    utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(d.cp), buf.data(),
                                                 static_cast<utf8proc_ssize_t>(buf.size()), opts, &boundclass);
    if (n <= 0) continue;
    const utf8proc_int32_t* cps = buf.data();
    std::vector<utf8proc_int32_t> big;
    // When the buffer is too small, utf8proc returns the size it needs, so the call is repeated
    // with that much room.
    if (static_cast<size_t>(n) > buf.size()) {
      big.resize(static_cast<size_t>(n));
      boundclass = 0;
      n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(d.cp), big.data(), n, opts, &boundclass);
      cps = big.data();
    }
    // Only the ASCII parts are kept. A character without any, such as a Chinese one or the U+FFFD
    // of a broken sequence, disappears, so the folded text can be empty.
    for (utf8proc_ssize_t k = 0; k < n; ++k)
      if (cps[k] >= 0 && cps[k] < 0x80) out.push_back(static_cast<char>(cps[k]));
  }
}

constexpr char kHex[] = "0123456789abcdef";

// The source table, in its fixed order.
constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
    {"music", "Apple Music"}, {"spotify", "Spotify"}, {"roon", "Roon"}, {"plex", "Plex"}};

// A feed object writer: each member is appended in the order the caller gives.
class FeedWriter {
 public:
  // Opens the object at once; the caller must finish with end(). out is held by reference and has
  // to outlive the writer.
  explicit FeedWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void end() { out_.push_back('}'); }

  // Puts the comma before every member but the first, so each key() must be followed by exactly
  // one value.
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += k;  // keys are constant ASCII without anything to escape
    out_ += "\":";
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    appendJSONString(out_, v);
  }
  // v passed through toASCII when fold is set.
  void text(std::string_view k, std::string_view v, bool fold) {
    key(k);
    if (fold && !isASCII(v)) {
      // scratch_ is reused from member to member, which saves an allocation for each folded field.
      scratch_.clear();
      foldAppend(scratch_, v);
      appendJSONString(out_, scratch_);
    } else {
      appendJSONString(out_, v);
    }
  }
  void null(std::string_view k) {
    key(k);
    out_ += "null";
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  void integer(std::string_view k, int64_t v) {
    key(k);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void optInteger(std::string_view k, const std::optional<int64_t>& v) {
    if (v) integer(k, *v);
    else null(k);
  }
  // A fixed number of digits after the point, rounded to nearest; a value
  // that is not finite has no JSON form and is written as zero.
  void fixed(std::string_view k, double v, int digits) {
    key(k);
    if (!std::isfinite(v)) v = 0;
    // The largest double has 309 digits before the point, so the buffer also has room for a sign,
    // the point and the few decimals asked for.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    out_.append(buf, r.ptr);
  }
  // Whole milliseconds written as seconds with three decimals.
  void millis(std::string_view k, int64_t ms) {
    key(k);
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, ms / 1000);
    out_.append(buf, r.ptr);
    const int64_t frac = ms % 1000;
    out_.push_back('.');
    out_.push_back(static_cast<char>('0' + frac / 100));
    out_.push_back(static_cast<char>('0' + frac / 10 % 10));
    out_.push_back(static_cast<char>('0' + frac % 10));
  }

 private:
  std::string& out_;
  std::string scratch_;
  bool first_ = true;
};

}  // namespace

// A stream title replaces everything else. Otherwise the parts present are joined as "Artist -
// Title (Album)"; a missing part takes its separator with it, so a title and album alone give
// "Title (Album)", and an album alone stands without brackets.
std::string Track::text() const {
  if (!StreamTitle.empty()) return StreamTitle;
  std::string joined = Artist;
  if (!Title.empty()) {
    if (!joined.empty()) joined += " - ";
    joined += Title;
  }
  if (Album.empty()) return joined;
  if (joined.empty()) return Album;
  joined.reserve(joined.size() + Album.size() + 3);
  joined += " (";
  joined += Album;
  joined += ')';
  return joined;
}

std::string Track::JSON(bool ascii, std::string_view base, const ArtworkStore& art) const {
  const std::string line = text();
  const std::string path = art.Path(*this);
  // The test keeps an unknown duration of 0 from dividing. Position 60 of 240 gives 0.25, written
  // as 0.2500.
  const double progress = Duration > 0 ? Position / Duration : 0;
  const auto now = std::chrono::system_clock::now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

  std::string out;
  // An estimate to avoid regrowing: 560 for the names and numbers, and line twice because it is
  // written as both text and text_ascii. Escapes may exceed it, and the string then grows.
  out.reserve(560 + 2 * line.size() + Title.size() + Artist.size() + Album.size() + AlbumArtist.size() +
              Artists.size() + Genre.size() + ID.size() + Zone.size() + StreamTitle.size() + Playlist.size() +
              base.size() + path.size() + (Error ? Error->size() : 0));
  FeedWriter w(out);
  // The members are written in alphabetical order, which the writer doesn't enforce; a new one has
  // to be placed by hand.
  w.text("album", Album, ascii);
  w.text("album_artist", AlbumArtist, ascii);
  w.text("artist", Artist, ascii);
  w.text("artists", Artists.empty() ? Artist : Artists, ascii);
  if (path.empty()) {
    w.null("artwork_url");
  } else {
    std::string url;
    url.reserve(base.size() + path.size());
    url.append(base).append(path);
    w.str("artwork_url", url);
  }
  w.integer("disc_number", DiscNumber);
  w.fixed("duration", Duration, 1);
  if (Error) w.text("error", *Error, ascii);
  else w.null("error");
  w.text("genre", Genre, ascii);
  w.text("id", ID, ascii);
  w.boolean("playing", State == "playing");
  w.text("playlist", Playlist, ascii);
  w.fixed("position", Position, 1);
  w.fixed("progress", progress, 4);
  w.integer("queue_count", QueueCount);
  w.integer("queue_index", QueueIndex);
  w.optInteger("queue_remaining", QueueRemaining);
  w.boolean("running", running());
  w.str("source", Source);
  w.str("state", State);
  w.text("stream_title", StreamTitle, ascii);
  w.text("text", line, ascii);
  // Folded whatever ascii says, so a client gets both forms from one answer.
  w.text("text_ascii", line, true);
  w.text("title", Title, ascii);
  w.integer("track_count", TrackCount);
  w.integer("track_number", TrackNumber);
  w.millis("updated", ms);
  w.optInteger("volume", Volume);
  w.optInteger("year", Year);
  w.text("zone", Zone, ascii);
  w.end();
  return out;
}

// "not_running" is the state current() ranks last, so this placeholder never outranks a source
// that reports another state.
Track newTrack(std::string source) {
  Track t;
  t.Source = std::move(source);
  t.State = "not_running";
  return t;
}

std::string toASCII(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  foldAppend(out, text);
  return out;
}

std::string_view sourceLabel(std::string_view id) noexcept {
  for (const auto& [k, label] : kLabels)
    if (k == id) return label;
  return {};
}

// Copies unescaped runs in one piece: start marks the first byte not yet written, and flush()
// writes up to the byte that needs replacing. Valid non-ASCII characters stay inside the run.
void appendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t upto) { out.append(s.data() + start, upto - start); };
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const Decoded d = decodeAt(s, i);
      if (!d.valid) {
        flush(i);
        out += "\xEF\xBF\xBD";
        start = i + d.len;
      }
      i += d.len;
      continue;
    }
    const char* esc = nullptr;
    switch (b) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    const bool control = b < 0x20;
    const bool html = escapeHTML && (b == '<' || b == '>' || b == '&');
    if (!esc && !control && !html) {
      ++i;
      continue;
    }
    flush(i);
    if (esc) {
      out += esc;
    } else {
      const char u[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(u, sizeof u);
    }
    start = ++i;
  }
  flush(s.size());
  out.push_back('"');
}

std::string lowerCased(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(asciiLower(b)));
      ++i;
      continue;
    }
    const Decoded d = decodeAt(text, i);
    // Broken bytes are copied unchanged, unlike in appendJSONString(), so different broken texts
    // stay different.
    if (d.valid) appendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
    else out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(ca) != asciiLower(cb)) return false;
      ++i, ++j;
      continue;
    }
    // An ASCII letter can match a character outside ASCII: the Kelvin sign U+212A lower-cases to
    // "k". So a mixed pair is compared as code points too.
    const Decoded da = ca < 0x80 ? Decoded{ca, 1} : decodeAt(a, i);
    const Decoded db = cb < 0x80 ? Decoded{cb, 1} : decodeAt(b, j);
    if (da.cp != db.cp) {
      const auto x = static_cast<utf8proc_int32_t>(da.cp), y = static_cast<utf8proc_int32_t>(db.cp);
      // Either mapping may agree. Greek "σ" and final "ς" differ in lower case but share the
      // capital "Σ", so they count as equal.
      if (utf8proc_tolower(x) != utf8proc_tolower(y) && utf8proc_toupper(x) != utf8proc_toupper(y)) return false;
    } else if ((!da.valid || !db.valid) && a.substr(i, da.len) != b.substr(j, db.len)) {
      return false;  // two different broken sequences are not the same text
    }
    i += da.len;
    j += db.len;
  }
  // Both texts must end together; otherwise one is only a prefix of the other.
  return i == a.size() && j == b.size();
}

}  // namespace vantro
