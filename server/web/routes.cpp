#include "web/routes.h"

#include <algorithm>
#include <array>

#include "core/version.h"
#include "platform/host.h"
#include "util/text.h"
#include "web/events.h"
#include "web/pages.h"
#include "web/settings_api.h"

namespace vantro {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMethodNotAllowed = R"({"error":"method not allowed"})";
constexpr std::string_view kUnknownSource = R"({"error":"unknown source, use roon or plex"})";
constexpr std::string_view kNoArtwork = R"({"error":"no artwork"})";
constexpr std::string_view kNotFound = R"({"error":"not found"})";
constexpr std::string_view kMacOnly = " is only available in Vantro for Mac";
constexpr std::string_view kZoneTooLong = R"({"error":"zone name too long"})";
// Longer than any zone name a player shows; a longer one only makes every
// feed built for it, and every waiter kept on it, dearer.
constexpr size_t kMaxZoneName = 256;

std::string_view queryValue(const Query& q, std::string_view key) {
  auto it = q.find(std::string(key));
  return it == q.end() ? std::string_view{} : std::string_view(it->second);
}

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

bool asciiAsked(const Query& q) {
  const std::string v = lowerCased(queryValue(q, "ascii"));
  return v == "1" || v == "true" || v == "yes";
}

// The sources that only other editions of the program follow.
bool macOnlySource(std::string_view s) noexcept { return s == "music" || s == "spotify"; }

// What a pushed or long-polled feed follows: the query values that /now reads.
// A Host the feed cannot use shapes nothing (the machine's own address is
// used instead), so all such requests share one key, however long or varied.
EventHub::Key feedKey(const Query& q, std::string_view host) {
  return {lowerCased(queryValue(q, "source")), std::string(queryValue(q, "zone")),
          validHost(host) ? std::string(host) : std::string(), asciiAsked(q)};
}

// Which answers carry a validator: the feed's (whose build time is left out
// of it) and those of fixed bytes.
enum class Validator { none, bytes, feed };

Validator validatorOf(std::string_view path) {
  if (path == "/" || path == "/now" || path == "/now.json" || path == "/sources") return Validator::feed;
  if (path == "/text" || path == "/zones" || path == "/artwork" || path == "/artwork.jpg") return Validator::bytes;
  return Validator::none;
}

// Every field of that name, joined as one list: a list-valued field means
// the same sent once with commas or many times. A single field (the common
// case, on the hottest path) is read where it lies; joined lists go in store.
std::string_view headerList(const HttpRequest& req, std::string_view name, std::string& store) {
  std::string_view first;
  bool joined = false;
  for (const auto& [k, v] : req.headers) {
    if (!equalFoldASCII(k, name)) continue;
    if (!joined && first.data() == nullptr) {
      first = v;
      continue;
    }
    if (!joined) store.assign(first), joined = true;
    store.append(", ").append(v);
  }
  return joined ? std::string_view(store) : first;
}

bool feedPath(std::string_view path) noexcept { return path == "/" || path == "/now" || path == "/now.json"; }

// One GET: what every route reads, the track the query selects and the base
// address worked out on first use.
class Get {
 public:
  Get(NowPlaying& app, DisplayList& displays, const Query& query, std::string_view host)
      : app(app), displays(displays), query(query), host(host), ascii(asciiAsked(query)),
        source(lowerCased(queryValue(query, "source"))), zone(queryValue(query, "zone")) {}

  NowPlaying& app;
  DisplayList& displays;
  const Query& query;
  const std::string_view host;
  const bool ascii;
  const std::string source;  // lower-cased; known or empty
  const std::string_view zone;

  std::string_view value(std::string_view key) const { return queryValue(query, key); }

  // The track of the query: a zone's, a source's or the arbitrated one.
  const Track& selected() {
    if (selected_) return *selected_;
    if (!zone.empty()) selected_ = app.zoneTrack(zone);
    else if (macOnlySource(source)) selected_ = newTrack(source, macOnly(source));
    else selected_ = app.current(source);
    return *selected_;
  }

  // "http://host[:port]" from the Host header, else from this machine's address.
  const std::string& base() {
    if (!base_.empty()) return base_;
    if (validHost(host)) {
      base_.reserve(7 + host.size());
      base_.append("http://").append(host);
    } else {
      const std::string ip = localIP();
      const std::string port = std::to_string(app.conf().Port);
      if (ip.find(':') != std::string::npos) base_ = "http://[" + ip + "]:" + port;
      else base_ = "http://" + ip + ":" + port;
    }
    return base_;
  }

  std::string feed(const Track& t) { return t.JSON(ascii, base(), app.artworkPath(t)); }

  std::string macOnly(std::string_view s) const { return app.label(s) + std::string(kMacOnly); }

 private:
  std::optional<Track> selected_;
  std::string base_;
};

// ---- The routes, one function each.

HttpAnswer nowRoute(Get& g) { return jsonAnswer(200, g.feed(g.selected())); }

HttpAnswer textRoute(Get& g) {
  HttpAnswer a;
  a.contentType = kTextType;
  const Track& t = g.selected();
  if (t.active()) a.body = g.ascii ? toASCII(t.text()) : t.text();
  return a;
}

HttpAnswer zonesRoute(Get& g) {
  nlohmann::json targets = nlohmann::json::array();
  targets.push_back({{"id", ""}, {"label", "Auto"}, {"source", ""}, {"zone", ""}});
  const std::string zoned = g.app.zoneSource();
  for (const std::string& s : g.app.enabledSources()) {
    if (s == zoned) {
      for (const zoneState& z : g.app.zones()) {
        const std::string shown = g.ascii ? toASCII(z.name) : z.name;
        targets.push_back({{"id", s + ":" + z.name}, {"label", shown}, {"source", s}, {"state", z.state}, {"zone", shown}});
      }
    } else {
      targets.push_back(
          {{"id", s}, {"label", g.app.label(s)}, {"source", s}, {"state", g.app.sourceTrack(s).State}, {"zone", ""}});
    }
  }
  return jsonAnswer(200, encodeJSON({{"targets", std::move(targets)}}));
}

HttpAnswer healthRoute(Get& g) {
  nlohmann::json doc = {
      {"app", std::string(kAppName)},
      {"ok", true},
      {"platform", platformName()},
      {"sources", g.app.enabledSources()},
      {"version", std::string(kVersion)},
  };
  // Every source's status, under its identifier.
  for (const std::string& s : g.app.sourceIDs()) doc[s] = g.app.status(s);
  return jsonAnswer(200, encodeJSON(doc));
}

HttpAnswer artworkRoute(Get& g) {
  auto id = g.query.find("id");
  Image img = id != g.query.end() ? g.app.artworkByID(id->second) : g.app.artworkFor(g.selected());
  if (!img) return fixedAnswer(404, kJSONType, kNoArtwork);
  HttpAnswer a;
  a.contentType = kJPEGType;
  a.shared = std::move(img);
  return a;
}

HttpAnswer controlRoute(Get& g) {
  const std::string action = lowerCased(g.value("action"));
  const std::optional<int64_t> value = commandValue(g.value("value"));
  const std::string target = g.zone.empty() ? g.selected().Source : g.app.zoneSource();
  const std::string err = macOnlySource(target) ? g.macOnly(target) : g.app.control(target, g.zone, action, value);
  if (!err.empty()) return jsonAnswer(400, encodeJSON({{"error", err}, {"ok", false}}));
  g.app.refreshLater(400ms);
  return jsonAnswer(200, encodeJSON({{"ok", true}, {"source", target}}));
}

HttpAnswer displayPage(Get&) { return fixedAnswer(200, kHTMLType, page("display.html")); }

HttpAnswer historyRoute(Get& g) {
  const auto items =
      g.app.history(historyLimit(g.value("limit")), std::string(g.value("source")), std::string(g.zone));
  std::string out = "{\"items\":";
  appendHistoryItems(out, items, false);
  out.push_back('}');
  return jsonAnswer(200, std::move(out));
}

HttpAnswer sourcesRoute(Get& g) {
  std::vector<std::string> ids = g.app.enabledSources();
  std::sort(ids.begin(), ids.end());
  std::string out = "{";
  for (const std::string& s : ids) {
    if (out.size() > 1) out.push_back(',');
    appendJSONString(out, s);
    out.push_back(':');
    out += g.feed(g.app.sourceTrack(s));
  }
  out.push_back('}');
  return jsonAnswer(200, std::move(out));
}

HttpAnswer settingsPage(Get&) { return fixedAnswer(200, kHTMLType, page("settings.html")); }

HttpAnswer settingsDocument(Get& g) { return jsonAnswer(200, settingsJSON(g.app)); }

HttpAnswer displaysRoute(Get& g) {
  nlohmann::json doc = {
      {"check", "Firmware updates are not offered by Vantro Server yet"},
      {"displays", g.displays.List()},
      {"firmware", nullptr},
      {"firmware_oled", nullptr},
  };
  return jsonAnswer(200, encodeJSON(doc));
}

struct Route {
  std::string_view path;
  HttpAnswer (*answer)(Get&);
};

// Every GET path, matched exactly (the path is percent-decoded first).
constexpr std::array kRoutes{
    Route{"/", nowRoute},
    Route{"/now", nowRoute},
    Route{"/now.json", nowRoute},
    Route{"/text", textRoute},
    Route{"/zones", zonesRoute},
    Route{"/health", healthRoute},
    Route{"/artwork", artworkRoute},
    Route{"/artwork.jpg", artworkRoute},
    Route{"/control", controlRoute},
    Route{"/display", displayPage},
    Route{"/display/", displayPage},
    Route{"/display.html", displayPage},
    Route{"/history", historyRoute},
    Route{"/sources", sourcesRoute},
    Route{"/settings", settingsPage},
    Route{"/settings/", settingsPage},
    Route{"/settings.json", settingsDocument},
    Route{"/displays", displaysRoute},
};

}  // namespace

Routes::Routes(NowPlaying& app, boost::asio::io_context& io)
    : app_(app), events_(std::make_shared<EventHub>(*this, io)) {}

Routes::~Routes() = default;

HttpAnswer Routes::get(std::string_view path, const Query& query, std::string_view host) {
  Get g(app_, displays_, query, host);
  // A source nobody follows is refused on every path.
  if (!g.source.empty() && !macOnlySource(g.source) && app_.label(g.source).empty())
    return fixedAnswer(404, kJSONType, kUnknownSource);
  for (const Route& r : kRoutes)
    if (r.path == path) return r.answer(g);
  return fixedAnswer(404, kJSONType, kNotFound);
}

HttpAnswer Routes::serve(const HttpRequest& req) {
  std::string_view peer = req.peer;
  if (peer.starts_with("::ffff:")) peer.remove_prefix(7);
  for (std::string_view name : {std::string_view("X-Vantro-Display"), std::string_view("X-Vantro-Device")}) {
    if (std::string_view v = req.header(name); !v.empty()) displays_.Saw(v, peer);
  }

  auto [path, rawQuery] = splitTarget(req.target);
  if (req.method == "POST") {
    std::string_view p = path;
    if (p.ends_with('/')) p.remove_suffix(1);
    if (p == "/settings") {
      auto [status, body] = postSettings(app_, req);
      return jsonAnswer(status, std::move(body));
    }
  } else if (req.method == "GET" || req.method == "HEAD") {
    const Query query = parseQuery(rawQuery);
    if (queryValue(query, "zone").size() > kMaxZoneName) return fixedAnswer(400, kJSONType, kZoneTooLong);
    const std::string_view host = req.header("Host");
    if (path == "/events") {
      std::string_view display = req.header("X-Vantro-Display");
      if (display.empty()) display = req.header("X-Vantro-Device");
      return events_->stream(feedKey(query, host), std::string(display), std::string(peer));
    }
    const Validator kind = validatorOf(path);
    HttpAnswer a;
    uint64_t gen = 0;
    if (feedPath(path)) {
      // The feed as kept for this query and generation: its tag is compared
      // and its bytes written without building anything.
      EventHub::Feed f = events_->current(feedKey(query, host));
      gen = f.gen;
      a.status = f.status;
      a.shared = std::move(f.bytes);
      if (a.status != 200) return a;
      a.etag = std::move(f.tag);
    } else {
      a = get(path, query, host);
      if (kind == Validator::none || a.status != 200) return a;
      a.etag = entityTag(a.bytes(), kind == Validator::feed);
    }
    std::string joined;
    const std::string_view ifNoneMatch = headerList(req, "If-None-Match", joined);
    if (ifNoneMatch.empty() || !noneMatchHits(ifNoneMatch, a.etag)) return a;
    if (feedPath(path)) {
      if (const int wait = longPollSeconds(queryValue(query, "wait")); wait > 0) {
        return events_->longPoll(feedKey(query, host), std::move(a.etag), wait, gen, std::string(peer));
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

}  // namespace vantro
