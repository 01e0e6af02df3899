/*
 * Asks a Plex media server what is playing and turns the answer into a Track. Fetch checks the
 * settings, then posts a job to a thread pool, which requests the sessions, parses them, smooths
 * the position and hands the result to the callback. The source and its jobs share one Impl, whose
 * mutex guards the in-flight flag and the clock kept from the last answer. The address and parsing
 * functions keep no state between calls.
 */
#include "plex.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "platform/http_client.h"

namespace vantro {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxAnswer = size_t(8) << 20;
constexpr double kSmoothWindow = 3.0;  // seconds a reported position may stray from the expected one

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Lower case by Unicode rules, so that a filter typed in capitals matches
// accented player names too. Invalid UTF-8 bytes are kept as they are.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p, --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n, left -= n;
  }
  return out;
}

// The JSON reader refuses invalid UTF-8 outright; one odd byte in a title
// must not cost the whole answer, so such bytes become U+FFFD first.
std::string validUTF8(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  std::string out;
  // Stays false while the text is valid, so nothing is built up piece by piece until a bad byte
  // turns up. at is the offset of p in s.
  bool copying = false;
  size_t at = 0;
  while (left > 0) {
    if (*p < 0x80) {  // the common case, and fast
      if (copying) out.push_back(static_cast<char>(*p));
      ++p, --left, ++at;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n > 0) {
      if (copying) out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      p += n, left -= n, at += static_cast<size_t>(n);
      continue;
    }
    if (!copying) {
      out.reserve(s.size() + 16);
      // Everything before at was valid and is copied in one go: for "ab", a bad byte and "c", out
      // starts as "ab" and then gets U+FFFD and "c".
      out.assign(s.substr(0, at));
      copying = true;
    }
    out.append("\xEF\xBF\xBD");
    ++p, --left, ++at;
  }
  return copying ? out : std::string(s);
}

// A member by exact name, else by a name equal but for letter case.
const json* member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // The sizes have to match first, because std::equal reads name for the full length of k.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      return &*it;
    }
  }
  return nullptr;
}

// The three ways of reading a session member. Members of a session are looked
// up by their exact name.
std::string text(const json& obj, const char* name) {
  // On anything but an object, find returns end(), so a null or a string in place of an object
  // reads as having no members.
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The decimal number at the start of s (after blanks): sign, digits, fraction,
// exponent; 0 when there is none. Hex, "inf" and "nan" are not numbers here.
double leadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  size_t begin = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[begin] == '+') ++begin;  // from_chars takes no plus sign
  const auto digits = [&] {
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n;
  };
  size_t n = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    n += digits();
  }
  // n counts the digits on both sides of the point, so ".5" and "5." are numbers, while "-" and
  // "." give 0.
  if (n == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // An exponent without digits is given back: "12e+" reads as 12.
    size_t save = i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) i = save;
  }
  double v = 0;
  auto r = std::from_chars(s.data() + begin, s.data() + i, v);
  return r.ec == std::errc() && std::isfinite(v) ? v : 0;
}

double number(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return 0;
  if (it->is_number()) {
    const double v = it->get<double>();
    return std::isfinite(v) ? v : 0;
  }
  if (it->is_string()) return leadingNumber(it->get_ref<const std::string&>());
  return 0;
}

const json& object(const json& obj, const char* name) {
  // The shared empty object lets lookups be chained without null checks; a missing Player then
  // gives empty texts. Otherwise the result points into obj.
  static const json empty = json::object();
  auto it = obj.find(name);
  return it != obj.end() && it->is_object() ? *it : empty;
}

int64_t whole(double v) noexcept {
  // Outside this range the conversion is undefined; such values are nonsense anyway.
  return v > -9.0e18 && v < 9.0e18 ? static_cast<int64_t>(v) : 0;
}

std::string playerState(const json& session) {
  std::string s = text(object(session, "Player"), "state");
  // Counting buffering as playing keeps a short stall from showing as a stop, since plexParse
  // turns unknown states into "stopped".
  return s == "buffering" ? "playing" : s;
}

// What smoothPosition remembers between two answers. The position expected now is base plus the
// playing time since at.
struct plexClock {
  std::string id;
  double raw = 0;   // position the server reported last
  double base = 0;  // position handed on after that answer
  std::chrono::steady_clock::time_point at;
};

}  // namespace

struct PlexSource::Impl {
  boost::asio::thread_pool& work;
  const std::chrono::milliseconds timeout;
  const Clock now;

  std::mutex mu;
  bool inFlight = false;
  std::optional<plexClock> clock;

  Impl(boost::asio::thread_pool& w, std::chrono::milliseconds t, Clock c) : work(w), timeout(t), now(std::move(c)) {}

  // Requires mu.
  void smoothPosition(Track& t) {
    if (!t.active() || t.ID.empty()) {
      clock.reset();
      return;
    }
    const auto at = now();
    const double reported = t.Position;
    if (clock && clock->id == t.ID) {
      const double elapsed = t.State == "playing" ? std::chrono::duration<double>(at - clock->at).count() : 0.0;
      const double expected = clock->base + elapsed;
      // The same figure twice means the server has not moved its position yet, so time goes on
      // from base: raw and base 10, asked 5 seconds later, give 15. A new figure of 14 is within 3
      // of that 15 and gives 15 too; 40 is taken as a jump and stands.
      if (reported == clock->raw || std::fabs(reported - expected) < kSmoothWindow) t.Position = expected;
    }
    if (t.Duration > 0 && t.Position > t.Duration) t.Position = t.Duration;
    // base takes the position after the cut to Duration, so the count does not run on past the
    // end.
    clock = plexClock{t.ID, reported, t.Position, at};
  }

  // Blocks the calling thread for the request, and touches neither inFlight nor clock, so it runs
  // without mu.
  Track ask(const std::string& url, const std::string& token, const std::string& player) const {
    Track t = newTrack("plex");
    const std::map<std::string, std::string> headers{
        {"Accept", "application/json"},
        {"X-Plex-Token", token},
        {"X-Plex-Product", "Vantro"},
        {"X-Plex-Client-Identifier", "com.dovrek.vantro-server"},
    };
    HttpGetResult r = httpGet(url, headers, timeout, kMaxAnswer);
    if (r.status == 0) {
      // No answer at all. An error while reading a body that did arrive just ends it early.
      t.setError("Plex server not reachable (" + (r.error.empty() ? std::string("no answer") : r.error) + ")");
      return t;
    }
    if (r.status == 401) {
      t.setError("Plex token was rejected");
      return t;
    }
    if (r.status != 200) {
      t.setError("Plex server answered " + std::to_string(r.status));
      return t;
    }
    t = plexParse(r.body, player);
    if (!t.ArtworkKey.empty()) {
      // substr(5) takes off the "plex:" that plexParse puts in front; the two have to change
      // together.
      t.ArtworkURL = plexArtworkURL(url, std::string_view(t.ArtworkKey).substr(5));
      if (!t.ArtworkURL.empty()) {
        t.ArtworkHeaders = std::make_shared<const HeaderMap>(HeaderMap{{"Accept", "image/*"}, {"X-Plex-Token", token}});
      }
    }
    return t;
  }
};

PlexSource::PlexSource(boost::asio::thread_pool& work, std::chrono::milliseconds timeout)
    : PlexSource(work, timeout, [] { return std::chrono::steady_clock::now(); }) {}

PlexSource::PlexSource(boost::asio::thread_pool& work, std::chrono::milliseconds timeout, Clock now)
    : impl_(std::make_shared<Impl>(work, timeout, std::move(now))) {}

// A posted job holds its own reference to Impl, so this waits for nothing and the callback may
// still come later; what cb refers to must last until then.
PlexSource::~PlexSource() = default;

// cb runs on the calling thread for a missing or invalid setting, on a pool thread after a
// request, and not at all while an earlier request is in flight.
void PlexSource::Fetch(std::string server, std::string token, std::string player, std::function<void(vantro::Track)> cb) {
  if (server.empty() || token.empty()) {
    Track t = newTrack("plex");
    t.setError("Add your Plex server address and token in config.json");
    cb(std::move(t));
    return;
  }
  PlexAddress addr = plexSessionsURL(server);
  if (!addr.error.empty()) {
    Track t = newTrack("plex");
    t.setError("Invalid Plex server address");
    cb(std::move(t));
    return;
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->inFlight) return;
    impl_->inFlight = true;
  }
  boost::asio::post(impl_->work, [self = impl_, url = std::move(addr.url), token = std::move(token),
                                  player = std::move(player), cb = std::move(cb)] {
    // Cleared only once the callback is done, so no poll overlaps its report.
    struct Done {
      Impl& impl;
      ~Done() {
        std::lock_guard lock(impl.mu);
        impl.inFlight = false;
      }
    } done{*self};
    Track t = self->ask(url, token, player);
    {
      std::lock_guard lock(self->mu);
      self->smoothPosition(t);
    }
    // mu is free by now, so cb may call Fetch without a deadlock, though no new request starts
    // while inFlight is still set.
    cb(std::move(t));
  });
}

void PlexSource::smoothPosition(Track& track) {
  std::lock_guard lock(impl_->mu);
  impl_->smoothPosition(track);
}

// "nas/" becomes scheme http, host nas, port 32400 and path /status/sessions. Failures are
// reported in the error member, with an empty url.
PlexAddress plexSessionsURL(std::string_view server) {
  static const char* const kInvalid = "invalid Plex server address";
  std::string s(trim(server));
  while (!s.empty() && s.back() == '/') s.pop_back();
  // Without a scheme in front, "nas:32400" would be read as a scheme named nas.
  if (s.find("://") == std::string::npos) s.insert(0, "http://");
  auto parsed = boost::urls::parse_uri(s);
  if (!parsed) return {{}, kInvalid};
  boost::urls::url u = *parsed;
  if (u.encoded_host().empty()) return {{}, kInvalid};
  if (u.port().empty() && u.scheme() == "http") u.set_port_number(32400);
  u.set_encoded_path("/status/sessions");
  u.remove_query();
  return {std::string(u.buffer()), {}};
}

// Keeps scheme, host and port of the sessions address and swaps in the picture's path and query;
// an address that does not parse gives an empty string.
std::string plexArtworkURL(std::string_view sessionsURL, std::string_view thumb) {
  auto parsed = boost::urls::parse_uri(sessionsURL);
  if (!parsed) return {};
  boost::urls::url u = *parsed;
  const size_t q = thumb.find('?');
  const std::string_view path = thumb.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : thumb.substr(q + 1);
  // Plex gives these already escaped; anything that is not valid escaping is escaped here.
  try {
    u.set_encoded_path(path);
  } catch (const std::exception&) {
    u.set_path(path);
  }
  if (query.empty()) {
    u.remove_query();
  } else {
    try {
      u.set_encoded_query(query);
    } catch (const std::exception&) {
      u.set_query(query);
    }
  }
  return std::string(u.buffer());
}

// An answer of the wrong shape gives a track with an error; a good one with no matching music
// session gives a track that is simply stopped.
Track plexParse(std::string_view body, std::string_view player) {
  Track t = newTrack("plex");
  t.State = "stopped";
  const auto unexpected = [&t] {
    t.setError("Unexpected answer from the Plex server");
    return t;
  };

  const json doc = json::parse(validUTF8(body), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return unexpected();
  const json* container = member(doc, "MediaContainer");
  if (!container || !container->is_object()) return unexpected();
  const json* metadata = member(*container, "Metadata");
  if (metadata && !metadata->is_null() && !metadata->is_array()) return unexpected();

  const std::string filter = lower(trim(player));
  std::vector<const json*> candidates;
  if (metadata && metadata->is_array()) {
    for (const json& s : *metadata) {
      // A null entry is skipped, but any other non-object spoils the whole answer.
      if (!s.is_object() && !s.is_null()) return unexpected();
      if (!s.is_object() || text(s, "type") != "track") continue;
      if (!filter.empty()) {
        const json& p = object(s, "Player");
        bool match = false;
        for (const char* k : {"title", "product", "device", "platform"}) {
          // Part of a name is enough, in any letter case: "LIV" finds "Living Room".
          if (lower(text(p, k)).find(filter) != std::string::npos) {
            match = true;
            break;
          }
        }
        if (!match) continue;
      }
      // These pointers lead into doc, which must stay unchanged while they are in use.
      candidates.push_back(&s);
    }
  }
  if (candidates.empty()) return t;

  const json* chosen = nullptr;
  // A playing session wins over a paused one even if listed later; among equals the first counts.
  for (const char* want : {"playing", "paused"}) {
    for (const json* c : candidates) {
      if (playerState(*c) == want) {
        chosen = c;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) chosen = candidates.front();
  const json& s = *chosen;

  const std::string state = playerState(s);
  t.State = state == "playing" || state == "paused" ? state : "stopped";
  t.Title = text(s, "title");
  t.AlbumArtist = text(s, "grandparentTitle");
  t.Artist = firstNonEmpty(text(s, "originalTitle"), t.AlbumArtist);
  t.Album = text(s, "parentTitle");
  if (auto g = s.find("Genre"); g != s.end() && g->is_array() && !g->empty() && g->front().is_object()) {
    t.Genre = text(g->front(), "tag");
  }
  int64_t year = whole(number(s, "parentYear"));
  if (year == 0) year = whole(number(s, "year"));
  if (year > 0) t.Year = year;
  // Milliseconds to seconds: 215000 becomes 215. smoothPosition reckons in seconds.
  t.Duration = number(s, "duration") / 1000;
  t.Position = number(s, "viewOffset") / 1000;
  t.ID = firstNonEmpty(text(s, "ratingKey"), text(s, "key"));
  t.Zone = text(object(s, "Player"), "title");
  t.TrackNumber = whole(number(s, "index"));
  t.DiscNumber = whole(number(s, "parentIndex"));
  for (const char* k : {"thumb", "parentThumb", "grandparentThumb"}) {
    std::string thumb = text(s, k);
    // Only paths on the server itself are taken, since plexArtworkURL joins them to its address.
    if (!thumb.empty() && thumb.front() == '/') {
      t.ArtworkKey = "plex:" + thumb;
      break;
    }
  }
  return t;
}

}  // namespace vantro
