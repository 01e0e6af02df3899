/*
 * Turns a parsed request into an answer. ServeHTTP notes the polling display, splits the target
 * and sends settings posts and the event stream their own way. Other GET and HEAD requests go to
 * handle, which first settles on a track and then builds the answer for the path. Back in
 * ServeHTTP, some successful answers get an entity tag, and a client that already holds that
 * content gets a 304 or a long poll. The display list is shared between requests and guarded by
 * its own mutex.
 */
#include "http.h"

#include <algorithm>
#include <limits>

#include "artwork.h"
#include "events.h"
#include "history.h"
#include "roon.h"
#include "runner.h"
#include "state.h"
#include "text.h"
#include "version.h"

namespace vantro {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMethodNotAllowed = R"({"error":"method not allowed"})";
constexpr std::string_view kUnknownSource = R"({"error":"unknown source, use roon or plex"})";
constexpr std::string_view kNoArtwork = R"({"error":"no artwork"})";
constexpr std::string_view kNotFound = R"({"error":"not found"})";
constexpr std::string_view kMacOnly = " is only available in Vantro for Mac";
constexpr std::string_view kRoonOff = "Roon is turned off in Vantro";

// Folds A to Z only, so other bytes must match exactly and the locale plays no part.
constexpr bool equalsASCIIFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool knownSource(std::string_view s) noexcept { return !sourceLabel(s).empty(); }

// Reads an optionally signed decimal whole number. On overflow the value is
// clamped to the end of the range it ran past and ok stays false.
struct Whole {
  int64_t value = 0;
  bool ok = false;
};

Whole parseWhole(std::string_view s) noexcept {
  Whole w;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return w;
  uint64_t mag = 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative number may reach one further from zero than a positive one.
  const uint64_t limit = neg ? kMax + 1 : kMax;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return w;
    // After an overflow the loop goes on only to check the remaining characters: twenty nines
    // followed by "x" give 0, not the clamped maximum.
    if (!overflow) {
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, so mag cannot wrap. With the positive limit 9223372036854775807
      // and 922337203685477580 read so far, a 7 still fits and an 8 overflows.
      if (mag > (limit - d) / 10) overflow = true;
      else mag = mag * 10 + d;
    }
  }
  if (overflow) {
    w.value = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return w;
  }
  // Negating while still unsigned lets the magnitude 2^63 become the int64 minimum without signed
  // overflow.
  w.value = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  w.ok = true;
  return w;
}

// The result points into q and lasts only as long as that entry does. A missing key and an empty
// value look the same here; use find where the difference matters.
std::string_view get(const Query& q, std::string_view key) {
  auto it = q.find(std::string(key));
  return it == q.end() ? std::string_view{} : std::string_view(it->second);
}

// Stores views and copies nothing, so both the content type and the bytes must outlive the answer.
// Text built at run time belongs in jsonAnswer, which takes ownership.
HttpAnswer fixedAnswer(int status, std::string_view contentType, std::string_view bytes) {
  HttpAnswer a;
  a.status = status;
  a.contentType = contentType;
  a.fixed = bytes;
  return a;
}

HttpAnswer jsonAnswer(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.contentType = kJSONType;
  a.body = std::move(body);
  return a;
}

Track placeholder(std::string source, std::string error) {
  Track t = newTrack(std::move(source));
  t.setError(std::move(error));
  return t;
}

bool asciiAsked(const Query& q) {
  const std::string v = lowerCased(get(q, "ascii"));
  return v == "1" || v == "true" || v == "yes";
}

// What a pushed or long-polled feed follows: the query values that /now reads.
EventHub::Key feedKey(const Query& q, std::string_view host) {
  return {lowerCased(get(q, "source")), std::string(get(q, "zone")), std::string(host), asciiAsked(q)};
}

// Which answers carry a validator: the feed's (whose build time is left out
// of it) and those of fixed bytes.
enum class Validator { none, bytes, feed };

// Only paths named here can lead to a 304 or a long poll in ServeHTTP; the others get what handle
// built on each request.
Validator validatorOf(std::string_view path) {
  if (path == "/" || path == "/now" || path == "/now.json" || path == "/sources") return Validator::feed;
  if (path == "/text" || path == "/zones" || path == "/artwork" || path == "/artwork.jpg") return Validator::bytes;
  return Validator::none;
}

std::string macOnly(std::string_view source) {
  std::string msg(sourceLabel(source));
  msg += kMacOnly;
  return msg;
}

}  // namespace

std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsASCIIFold(k, name)) return v;
  return {};
}

std::string encodeJSON(const nlohmann::json& value) {
  // With the replace handler, invalid UTF-8 in a title or name becomes U+FFFD, where the default
  // handler would throw. Other non-ASCII text is written unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// handle pastes an accepted host into the base address, so slashes, quotes and spaces must not
// pass. Colon and brackets are allowed for ports and IPv6 literals. Only characters and length are
// checked, not the structure.
bool validHost(std::string_view host) noexcept {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool percentDecode(std::string_view text, std::string& out, bool plusAsSpace) {
  // Clearing first lets callers reuse one buffer, but text must not point into out. After a false
  // return, out holds what was decoded up to the bad escape.
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two characters must follow the percent sign: "%41" gives 4 * 16 + 1 = 65, the letter A,
      // while "%4" at the end fails.
      if (i + 2 >= text.size()) return false;
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::map<std::string, std::string> parseQuery(std::string_view raw) {
  std::map<std::string, std::string> q;
  std::string key, value;
  while (!raw.empty()) {
    // Splitting comes before decoding, so an encoded separator stays inside its value: "a=1%262"
    // gives a the value "1&2".
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Without an equals sign, substr takes the whole pair as the key, and the value is empty.
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // A bad escape drops only its own pair; the rest of the query still counts.
    if (!percentDecode(k, key, true) || !percentDecode(v, value, true)) continue;
    // Keys are lowercased and the last one wins: "Zone=A&zone=B" leaves zone as "B". Lookups must
    // therefore use lowercase keys.
    q.insert_or_assign(lowerCased(key), value);
  }
  return q;
}

// The path is an owned, decoded string, but the query is a raw view into target, which must
// outlive it.
std::pair<std::string, std::string_view> splitTarget(std::string_view target) {
  // An absolute-form target names the scheme and host before the path.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && equalsASCIIFold(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
      break;
    }
  }
  // Found before decoding, so an encoded question mark stays part of the path.
  const size_t qm = target.find('?');
  std::string_view rawPath = target.substr(0, qm);
  std::string_view rawQuery = qm == std::string_view::npos ? std::string_view{} : target.substr(qm + 1);
  std::string path;
  // A path with a malformed escape is used as it was sent.
  if (!percentDecode(rawPath, path, false)) path = std::string(rawPath);
  if (path.empty()) path = "/";
  return {std::move(path), rawQuery};
}

// Returns nothing for missing, malformed or out-of-range text, so a command never receives a
// clamped number.
std::optional<int64_t> commandValue(std::string_view text) noexcept {
  const Whole w = parseWhole(text);
  if (!w.ok) return std::nullopt;
  return w.value;
}

// Uses the value even where ok is false: a huge positive number arrives as the int64 maximum and
// gives 200, while "-5" gives 20. The bounds also make the cast to int lossless.
int historyLimit(std::string_view text) noexcept {
  const Whole w = parseWhole(text);
  if (w.value <= 0) return 20;  // also every text that is not a number
  if (w.value > 200) return 200;
  return static_cast<int>(w.value);
}

namespace {

// At most DisplayList::kMaxFieldBytes bytes, cut where no UTF-8 sequence is split.
std::string_view displayField(std::string_view field) noexcept {
  if (field.size() <= DisplayList::kMaxFieldBytes) return field;
  // field[n] is the first byte left out. While it is a continuation byte the cut moves left, so a
  // character that straddles the limit is dropped whole.
  size_t n = DisplayList::kMaxFieldBytes;
  while (n > 0 && (static_cast<unsigned char>(field[n]) & 0xC0) == 0x80) --n;
  return field.substr(0, n);
}

}  // namespace

// Reads up to four fields, name;version;mac;board. Missing ones stay empty and further ones are
// ignored: "Kitchen;1.2" has no mac, so it is filed under ip, and its board reads as waveshare.
void DisplayList::Saw(std::string_view header, std::string_view ip) {
  std::string_view f[4];
  size_t n = 0;
  for (;;) {
    const size_t semi = header.find(';');
    if (n < 4) f[n++] = displayField(trimSpace(header.substr(0, semi)));
    if (semi == std::string_view::npos || n == 4) break;
    header.remove_prefix(semi + 1);
  }
  nlohmann::json e = {
      {"name", std::string(f[0])},
      {"version", std::string(f[1])},
      {"mac", std::string(f[2])},
      {"ip", std::string(ip)},
      {"board", f[3].starts_with("oled") ? "oled" : "waveshare"},
      {"status", "online"},
      {"update", false},
      {"seen", now()},
  };
  // With a mac, a display keeps its one entry when its network address changes.
  std::string key(f[2].empty() ? ip : f[2]);
  // The document is built before this point, so the lock covers only the map and the counter.
  std::lock_guard lock(mu);
  auto it = byID.find(key);
  // Only a new key can push an entry out; a known display replaces its own. Each call stores a
  // fresh, higher count, so the smallest order belongs to the display silent longest.
  if (it == byID.end() && byID.size() >= kMaxEntries) {
    // The display not seen for the longest time makes room.
    byID.erase(std::min_element(byID.begin(), byID.end(),
                                [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
  }
  byID.insert_or_assign(std::move(key), Entry{std::move(e), ++calls});
}

nlohmann::json DisplayList::List() const {
  std::vector<nlohmann::json> out;
  {
    std::lock_guard lock(mu);
    out.reserve(byID.size());
    const int64_t t = now();
    for (const auto& [key, entry] : byID) {
      nlohmann::json copy = entry.doc;
      // The status is worked out on the copy at reading time, and the stored one stays "online".
      // An age of exactly 120 still counts as online, 121 does not.
      if (t - copy["seen"].get<int64_t>() > 120) copy["status"] = "offline";
      out.push_back(std::move(copy));
    }
  }
  // Runs after the lock is released, on the copies alone. get_ref compares without copying the
  // strings and needs name to be a string, which Saw guarantees. Entries with equal names may come
  // out in either order.
  std::sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  return nlohmann::json(std::move(out));
}

HttpAnswer App::ServeHTTP(const HttpRequest& req) {
  std::string_view peer = req.peer;
  // A dual-stack socket reports IPv4 peers with this prefix. Without it, a display that sends no
  // mac has the same key however it connects.
  if (peer.starts_with("::ffff:")) peer.remove_prefix(7);
  // Runs before routing, so even a request that ends in a 404 or 405 marks the display as seen. If
  // both headers are present, both are recorded, the second one last.
  for (std::string_view name : {std::string_view("X-Vantro-Display"), std::string_view("X-Vantro-Device")}) {
    if (std::string_view v = req.header(name); !v.empty()) displays().Saw(v, peer);
  }

  auto [path, rawQuery] = splitTarget(req.target);
  if (req.method == "POST") {
    std::string_view p = path;
    // Drops one trailing slash, so "/settings/" works too. A POST to another path falls through to
    // the 405 at the end.
    if (p.ends_with('/')) p.remove_suffix(1);
    if (p == "/settings") {
      auto [status, body] = postSettings(req);
      return jsonAnswer(status, std::move(body));
    }
  } else if (req.method == "GET" || req.method == "HEAD") {
    // HEAD takes the same way as GET, and its answer still carries the body bytes.
    const Query query = parseQuery(rawQuery);
    const std::string_view host = req.header("Host");
    // The stream leaves here, before an answer or an entity tag is built.
    if (path == "/events") {
      std::string_view display = req.header("X-Vantro-Display");
      if (display.empty()) display = req.header("X-Vantro-Device");
      return events().stream(feedKey(query, host), std::string(display), std::string(peer));
    }
    const uint64_t gen = feedGeneration();  // before the feed is built: a later report wakes a long poll
    HttpAnswer a = handle(path, query, host);
    const Validator kind = validatorOf(path);
    // Errors leave without a tag, so a 404 for artwork is not turned into a 304.
    if (kind == Validator::none || a.status != 200) return a;
    a.etag = entityTag(a.bytes(), kind == Validator::feed);
    const std::string_view ifNoneMatch = req.header("If-None-Match");
    if (ifNoneMatch.empty() || !noneMatchHits(ifNoneMatch, a.etag)) return a;
    // Waiting makes sense only when the client already holds the current content; otherwise the
    // full answer has gone out above. /sources is left out: its body covers all enabled sources,
    // while a feed key names one source and zone.
    if (kind == Validator::feed && path != "/sources") {
      if (const int wait = longPollSeconds(get(query, "wait")); wait > 0) {
        return events().longPoll(feedKey(query, host), std::move(a.etag), wait, gen);
      }
    }
    HttpAnswer notModified;
    notModified.status = 304;
    notModified.contentType = a.contentType;
    notModified.etag = std::move(a.etag);
    return notModified;
  }
  return fixedAnswer(405, kJSONType, kMethodNotAllowed);
}

HttpAnswer App::handle(std::string_view path, const Query& query, std::string_view host) {
  // The LAN address is only looked up when an answer needs the base address.
  std::string base;
  // The first call fills base and later ones reuse it, so /sources works it out once for its whole
  // list. It captures locals by reference and must not outlive this call.
  auto baseAddress = [&]() -> const std::string& {
    if (!base.empty()) return base;
    if (validHost(host)) {
      base.reserve(7 + host.size());
      base.append("http://").append(host);
    } else {
      const std::string ip = localIP();
      const std::string port = std::to_string(conf().Port);
      // An IPv6 address needs brackets, or its colons would run into the one before the port.
      if (ip.find(':') != std::string::npos) base = "http://[" + ip + "]:" + port;
      else base = "http://" + ip + ":" + port;
    }
    return base;
  };

  const bool ascii = asciiAsked(query);

  const std::string source = lowerCased(get(query, "source"));
  // Checked before the path, so an unknown source gives this 404 on any path that handle serves.
  if (!source.empty() && !knownSource(source)) return fixedAnswer(404, kJSONType, kUnknownSource);

  Track selected;
  // These two names get a track that carries only an error; current is not asked for them.
  if (source == "music" || source == "spotify") selected = placeholder(source, macOnly(source));
  else selected = current(source);

  const std::string_view zone = get(query, "zone");
  // A zone overrides the source: "source=plex&zone=Den" selects the Roon zone. With Roon turned
  // off, the selection becomes an error track, not the source's own one.
  if (!zone.empty()) {
    if (conf().Roon.Enabled) {
      selected = roon().Track(std::string(zone));
      art().Want(selected);
    } else {
      selected = placeholder("roon", std::string(kRoonOff));
    }
  }

  if (path == "/" || path == "/now" || path == "/now.json") {
    return jsonAnswer(200, selected.JSON(ascii, baseAddress(), art()));
  }

  if (path == "/text") {
    HttpAnswer a;
    a.contentType = kTextType;
    // An inactive track gives status 200 with an empty body.
    if (selected.active()) a.body = ascii ? toASCII(selected.text()) : selected.text();
    return a;
  }

  if (path == "/zones") {
    nlohmann::json targets = nlohmann::json::array();
    targets.push_back({{"id", ""}, {"label", "Auto"}, {"source", ""}, {"zone", ""}});
    for (const std::string& s : enabledSources()) {
      if (s == "roon") {
        for (const zoneState& z : roon().ZoneStates()) {
          const std::string shown = ascii ? toASCII(z.name) : z.name;
          // The id keeps the zone's name unchanged even when label and zone are reduced to ASCII.
          targets.push_back(
              {{"id", "roon:" + z.name}, {"label", shown}, {"source", "roon"}, {"state", z.state}, {"zone", shown}});
        }
      } else {
        targets.push_back({{"id", s},
                           {"label", std::string(sourceLabel(s))},
                           {"source", s},
                           {"state", sourceTrack(s).State},
                           {"zone", ""}});
      }
    }
    return jsonAnswer(200, encodeJSON({{"targets", std::move(targets)}}));
  }

  if (path == "/health") {
    const Config c = conf();
    std::string plex = "Off";
    if (c.Plex.Enabled) {
      Track t = sourceTrack("plex");
      // An error takes precedence over the state; "Off" remains only when Plex is disabled.
      plex = t.Error ? *t.Error : t.State;
    }
    nlohmann::json doc = {
        {"app", std::string(kAppName)},
        {"ok", true},
        {"platform", platformName()},
        {"plex", plex},
        {"roon", roon().Status()},
        {"sources", enabledSources()},
        {"version", std::string(kVersion)},
    };
    return jsonAnswer(200, encodeJSON(doc));
  }

  if (path == "/artwork" || path == "/artwork.jpg") {
    auto id = query.find("id");
    // The presence of id decides, not its content: even an empty "id=" asks ByID and ignores the
    // selected track.
    Image img = id != query.end() ? art().ByID(id->second) : art().For(selected);
    if (!img) return fixedAnswer(404, kJSONType, kNoArtwork);
    HttpAnswer a;
    a.contentType = kJPEGType;
    // The answer holds its own share of the image, so the bytes stay valid until it has been sent.
    a.shared = std::move(img);
    return a;
  }

  if (path == "/control") {
    const std::string action = lowerCased(get(query, "action"));
    const std::optional<int64_t> value = commandValue(get(query, "value"));
    // A zone always means Roon; otherwise the command goes to the source of the selected track,
    // which can be one that was picked without a source parameter.
    const std::string target = zone.empty() ? selected.Source : std::string("roon");
    // An empty err means success; text in it becomes a 400 with "ok" false.
    std::string err;
    if (target == "plex") {
      err = "Plex can't be controlled from Vantro yet";
    } else if (target == "roon") {
      if (!conf().Roon.Enabled) err = kRoonOff;
      else err = roon().Control(std::string(zone), action, value);
    } else if (target == "music" || target == "spotify") {
      err = macOnly(target);
    } else {
      err = "Nothing to control";
    }
    if (!err.empty()) return jsonAnswer(400, encodeJSON({{"error", err}, {"ok", false}}));
    // Reached only after a successful command; a refused one schedules no refresh.
    refreshLater(400ms);
    return jsonAnswer(200, encodeJSON({{"ok", true}, {"source", target}}));
  }

  if (path == "/display" || path == "/display/" || path == "/display.html") {
    return fixedAnswer(200, kHTMLType, page("display.html"));
  }

  if (path == "/history") {
    const auto items = history().List(historyLimit(get(query, "limit")), std::string(get(query, "source")),
                                      std::string(zone));
    std::string out = "{\"items\":";
    appendHistoryItems(out, items, false);
    out.push_back('}');
    return jsonAnswer(200, std::move(out));
  }

  if (path == "/sources") {
    std::vector<std::string> ids = enabledSources();
    // This object is written by hand, so its keys are sorted here. A fixed order also keeps the
    // entity tag from changing when only the order of the sources does.
    std::sort(ids.begin(), ids.end());
    std::string out = "{";
    for (const std::string& s : ids) {
      // A length above 1 means that a member already follows the brace, so a comma is due.
      if (out.size() > 1) out.push_back(',');
      appendJSONString(out, s);
      out.push_back(':');
      out += sourceTrack(s).JSON(ascii, baseAddress(), art());
    }
    out.push_back('}');
    return jsonAnswer(200, std::move(out));
  }

  if (path == "/settings" || path == "/settings/") {
    return fixedAnswer(200, kHTMLType, page("settings.html"));
  }

  if (path == "/settings.json") return jsonAnswer(200, settingsJSON());

  if (path == "/displays") {
    nlohmann::json doc = {
        {"check", "Firmware updates are not offered by Vantro Server yet"},
        {"displays", displays().List()},
        {"firmware", nullptr},
        {"firmware_oled", nullptr},
    };
    return jsonAnswer(200, encodeJSON(doc));
  }

  // Paths are compared exactly: "/now/" ends here, while "/display/" and "/settings/" are listed
  // above with their slash.
  return fixedAnswer(404, kJSONType, kNotFound);
}

}  // namespace vantro
