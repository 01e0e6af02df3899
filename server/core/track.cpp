/*
 * Turns a now-playing record into the texts that displays read. Track::JSON builds the one-line
 * form with text() once, then passes each field through a FeedWriter, which appends straight to
 * the result string. Fields written with folding on go through foldAppend, the same routine behind
 * toASCII, so both give the same ASCII. Folding asks a small table first and utf8proc's
 * compatibility decomposition second. Nothing here keeps state between calls.
 */
#include "core/track.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

#include "util/json.h"
#include "util/text.h"

namespace vantro {

namespace {

// One folding rule: the code point and the ASCII text that replaces it, which may be longer than
// one character.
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

// Binary search, so kFolds must stay in ascending order or entries will be missed. An empty result
// means "not in the table" and sends the caller on to decomposition, so no entry may map to an
// empty text.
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
    // ASCII bytes are copied without decoding.
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Utf8Char d = decodeUTF8(s, i);
    // The index moves on before any of the exits below, so a character that yields nothing is
    // still passed over.
    i += d.len;
    // The table goes first because decomposition alone would lose these letters: "ß" has no ASCII
    // part left, while the table gives "ss".
    if (std::string_view to = folded(d.cp); !to.empty()) {
      out += to;
      continue;
    }
    std::array<utf8proc_int32_t, 32> buf;
    int boundclass = 0;
    const auto opts = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
    utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(d.cp), buf.data(),
                                                 static_cast<utf8proc_ssize_t>(buf.size()), opts, &boundclass);
    // Zero or a negative error code leaves nothing to append: the character is dropped and the
    // rest of the text goes on.
    if (n <= 0) continue;
    const utf8proc_int32_t* cps = buf.data();
    std::vector<utf8proc_int32_t> big;
    // When the buffer is too small, utf8proc returns the length it needs and the contents can't be
    // used. The call is then repeated with a buffer of that size.
    if (static_cast<size_t>(n) > buf.size()) {
      big.resize(static_cast<size_t>(n));
      boundclass = 0;
      n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(d.cp), big.data(), n, opts, &boundclass);
      cps = big.data();
    }
    // Keeps just the ASCII parts: "é" becomes "e" and a combining accent, and "e" remains. A
    // failed second call leaves n negative, so the loop does not run.
    for (utf8proc_ssize_t k = 0; k < n; ++k)
      if (cps[k] >= 0 && cps[k] < 0x80) out.push_back(static_cast<char>(cps[k]));
  }
}


// Players that displays may name but that only the macOS edition follows:
// the sources this program follows name themselves (Source::label).
constexpr std::pair<std::string_view, std::string_view> kLabels[] = {{"music", "Apple Music"}, {"spotify", "Spotify"}};

// A feed object writer: each member is appended in the order the caller gives.
class FeedWriter {
 public:
  // Construction opens the object and end() closes it, so end() has to be called once after the
  // last member.
  explicit FeedWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void end() { out_.push_back('}'); }

  // Writes the comma between members, which is why each writer below starts with key() and appends
  // exactly one value after it.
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
    // Pure ASCII skips the folding and the copy into scratch_, whose storage is reused from one
    // member to the next.
    if (fold && !isASCII(v)) {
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
    // Sized for the largest double: 309 digits before the point, a sign, the point and the few
    // decimals asked for.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    out_.append(buf, r.ptr);
  }
  // Whole milliseconds written as seconds with three decimals.
  void millis(std::string_view k, int64_t ms) {
    // Integer arithmetic keeps all three decimals exact: 1700000000045 gives 1700000000, then the
    // remainder 45 as "0", "4", "5", so "1700000000.045". The digits come from the remainder, so
    // ms must not be negative.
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

// A stream title replaces everything else. Otherwise "A", "B" and "C" as artist, title and album
// give "A - B (C)"; without a title "A (C)", and the album alone stands without brackets.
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

std::string Track::JSON(bool ascii, std::string_view base, std::string_view artworkPath) const {
  const std::string line = text();
  const std::string_view path = artworkPath;
  // An unknown duration (zero) gives progress 0 instead of a division by zero. Position 30 of 240
  // is written as 0.1250; the ratio is not limited to 1.
  const double progress = Duration > 0 ? Position / Duration : 0;
  const auto now = std::chrono::system_clock::now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

  std::string out;
  // Only a first estimate to save reallocations; line counts twice because it is written as both
  // "text" and "text_ascii". Escaping may still make the string grow.
  out.reserve(560 + 2 * line.size() + Title.size() + Artist.size() + Album.size() + AlbumArtist.size() +
              Artists.size() + Genre.size() + ID.size() + Zone.size() + StreamTitle.size() + Playlist.size() +
              base.size() + path.size() + (Error ? Error->size() : 0));
  // FeedWriter does not sort, so the order of these calls is the key order of the feed. A new
  // member has to be put in at its place by byte order.
  FeedWriter w(out);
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
  // Folded whatever the ascii argument says, so a display that needs ASCII has this line in either
  // form of the feed.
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

Track newTrack(std::string source) {
  Track t;
  t.Source = std::move(source);
  t.State = "not_running";
  return t;
}

// The state stays "not_running", so the feed shows running as false beside the error text.
Track newTrack(std::string source, std::string error) {
  Track t = newTrack(std::move(source));
  t.setError(std::move(error));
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
  // The views returned point at string literals and stay valid for the whole run.
  for (const auto& [k, label] : kLabels)
    if (k == id) return label;
  return {};
}

}  // namespace vantro
