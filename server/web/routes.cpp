#include "web/routes.h"

#include <algorithm>
#include <array>

#include "core/version.h"
#include "platform/host.h"
#include "util/text.h"
#include "web/events.h"
#include "web/pages.h"
#include "web/request_reader.h"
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

FeedQuery feedQuery(const Query& q, std::string_view host) {
  return {lowerCased(queryValue(q, "source")), std::string(queryValue(q, "zone")),
          validHost(host) ? std::string(host) : std::string(), asciiAsked(q)};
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

// What a feed is built from: the track a query selects and the base address
// of the links in it, each worked out on first use.
class Selection {
 public:
  Selection(NowPlaying& app, const FeedQuery& fq)
      : app(app), ascii(fq.ascii), source(fq.source), zone(fq.zone), host(fq.host) {}

  NowPlaying& app;
  const bool ascii;
  const std::string& source;  // lower-cased; known or empty
  const std::string_view zone;
  const std::string_view host;  // usable, or empty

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
    if (!host.empty()) {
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

// One request as the routes read it: the selection of its query, the query's
// other values and the request itself.
class Call : public Selection {
 public:
  Call(NowPlaying& app, DisplayList& displays, const HttpRequest& req, std::string_view peer, const Query& query,
      const FeedQuery& fq)
      : Selection(app, fq), displays(displays), req(req), peer(peer), query(query) {}

  DisplayList& displays;
  const HttpRequest& req;
  const std::string_view peer;  // without the IPv4-mapped prefix
  const Query& query;

  std::string_view value(std::string_view key) const { return queryValue(query, key); }
};

// ---- The routes, one function each.

HttpAnswer textRoute(Call& g) {
  HttpAnswer a;
  a.contentType = kTextType;
  const Track& t = g.selected();
  if (t.active()) a.body = g.ascii ? toASCII(t.text()) : t.text();
  return a;
}

HttpAnswer zonesRoute(Call& g) {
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

HttpAnswer healthRoute(Call& g) {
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

HttpAnswer artworkRoute(Call& g) {
  auto id = g.query.find("id");
  Image img = id != g.query.end() ? g.app.artworkByID(id->second) : g.app.artworkFor(g.selected());
  if (!img) return fixedAnswer(404, kJSONType, kNoArtwork);
  HttpAnswer a;
  a.contentType = kJPEGType;
  a.shared = std::move(img);
  return a;
}

HttpAnswer controlRoute(Call& g) {
  const std::string action = lowerCased(g.value("action"));
  const std::optional<int64_t> value = commandValue(g.value("value"));
  const std::string target = g.zone.empty() ? g.selected().Source : g.app.zoneSource();
  const std::string err = macOnlySource(target) ? g.macOnly(target) : g.app.control(target, g.zone, action, value);
  if (!err.empty()) return jsonAnswer(400, encodeJSON({{"error", err}, {"ok", false}}));
  g.app.refreshLater(400ms);
  return jsonAnswer(200, encodeJSON({{"ok", true}, {"source", target}}));
}

HttpAnswer displayPage(Call&) { return fixedAnswer(200, kHTMLType, page("display.html")); }

HttpAnswer historyRoute(Call& g) {
  const auto items =
      g.app.history(historyLimit(g.value("limit")), std::string(g.value("source")), std::string(g.zone));
  std::string out = "{\"items\":";
  appendHistoryItems(out, items, false);
  out.push_back('}');
  return jsonAnswer(200, std::move(out));
}

HttpAnswer sourcesRoute(Call& g) {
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

HttpAnswer settingsPage(Call&) { return fixedAnswer(200, kHTMLType, page("settings.html")); }

HttpAnswer settingsDocument(Call& g) { return jsonAnswer(200, settingsJSON(g.app)); }

HttpAnswer settingsPost(Call& g) {
  auto [status, body] = postSettings(g.app, g.req);
  return jsonAnswer(status, std::move(body));
}

HttpAnswer notFound(Call&) { return fixedAnswer(404, kJSONType, kNotFound); }

HttpAnswer displaysRoute(Call& g) {
  nlohmann::json doc = {
      {"check", "Firmware updates are not offered by Vantro Server yet"},
      {"displays", g.displays.List()},
      {"firmware", nullptr},
      {"firmware_oled", nullptr},
  };
  return jsonAnswer(200, encodeJSON(doc));
}

// The methods a route answers: GET (which takes HEAD along) or POST.
enum class Method : uint8_t { get, post };

// What a route asks of the query before it answers: a zone name of bounded
// length, and a source that this server follows (or that another edition of
// the program does).
enum Rules : uint8_t { kNoRules = 0, kZoneLength = 1, kKnownSource = 2, kFeedRules = kZoneLength | kKnownSource };

// Which answers carry a validator: the feed's (whose build time is left out
// of it) and those of fixed bytes.
enum class Validator : uint8_t { none, bytes, feed };

// How the answer comes: from its function, or as the feed the event hub
// keeps, either at once (and then, when the client already holds it and
// asks to wait, when it changes) or as a stream of it.
enum class Push : uint8_t { none, waits, streams };

struct Route {
  std::string_view path;  // empty: every path no other route of the method has
  Method method;
  uint8_t rules;
  Validator validator;
  Push push;
  size_t body;                   // the most bytes of a request body it reads
  HttpAnswer (*answer)(Call&);    // null where the hub answers (Push other than none)
};

constexpr Method GET = Method::get, POST = Method::post;
constexpr Validator kNone = Validator::none, kBytes = Validator::bytes, kFeed = Validator::feed;

// Every route, matched exactly (the path is percent-decoded first), the first
// of the path and method taken.
constexpr std::array kRoutes{
    Route{"/", GET, kFeedRules, kFeed, Push::waits, 0, nullptr},
    Route{"/now", GET, kFeedRules, kFeed, Push::waits, 0, nullptr},
    Route{"/now.json", GET, kFeedRules, kFeed, Push::waits, 0, nullptr},
    Route{"/events", GET, kFeedRules, kNone, Push::streams, 0, nullptr},
    Route{"/text", GET, kFeedRules, kBytes, Push::none, 0, textRoute},
    Route{"/zones", GET, kFeedRules, kBytes, Push::none, 0, zonesRoute},
    Route{"/health", GET, kFeedRules, kNone, Push::none, 0, healthRoute},
    Route{"/artwork", GET, kFeedRules, kBytes, Push::none, 0, artworkRoute},
    Route{"/artwork.jpg", GET, kFeedRules, kBytes, Push::none, 0, artworkRoute},
    Route{"/control", GET, kFeedRules, kNone, Push::none, 0, controlRoute},
    Route{"/display", GET, kFeedRules, kNone, Push::none, 0, displayPage},
    Route{"/display/", GET, kFeedRules, kNone, Push::none, 0, displayPage},
    Route{"/display.html", GET, kFeedRules, kNone, Push::none, 0, displayPage},
    Route{"/history", GET, kFeedRules, kNone, Push::none, 0, historyRoute},
    Route{"/sources", GET, kFeedRules, kFeed, Push::none, 0, sourcesRoute},
    Route{"/settings", GET, kFeedRules, kNone, Push::none, 0, settingsPage},
    Route{"/settings/", GET, kFeedRules, kNone, Push::none, 0, settingsPage},
    Route{"/settings", POST, kNoRules, kNone, Push::none, kMaxSettingsBody, settingsPost},
    Route{"/settings/", POST, kNoRules, kNone, Push::none, kMaxSettingsBody, settingsPost},
    Route{"/settings.json", GET, kFeedRules, kNone, Push::none, 0, settingsDocument},
    Route{"/displays", GET, kFeedRules, kNone, Push::none, 0, displaysRoute},
    // A GET of any other path is refused as unknown, after the same rules.
    Route{"", GET, kFeedRules, kNone, Push::none, 0, notFound},
};

// The route of method and path; null when none answers (405).
const Route* findRoute(std::string_view method, std::string_view path) noexcept {
  Method m;
  if (method == "GET" || method == "HEAD") m = GET;
  else if (method == "POST") m = POST;
  else return nullptr;
  for (const Route& r : kRoutes)
    if (r.method == m && (r.path == path || r.path.empty())) return &r;
  return nullptr;
}

}  // namespace

size_t requestBodyLimit(std::string_view method, std::string_view path) noexcept {
  const Route* r = findRoute(method, path);
  return r ? r->body : 0;
}

Routes::Routes(NowPlaying& app, boost::asio::io_context& io)
    : app_(app),
      events_(std::make_shared<EventHub>(app, displays_, [this](const FeedQuery& q) { return feed(q); }, io)) {}

Routes::~Routes() = default;

std::string Routes::feed(const FeedQuery& q) {
  Selection s(app_, q);
  return s.feed(s.selected());
}

HttpAnswer Routes::serve(const HttpRequest& req) {
  std::string_view peer = req.peer;
  if (peer.starts_with("::ffff:")) peer.remove_prefix(7);
  for (std::string_view name : {std::string_view("X-Vantro-Display"), std::string_view("X-Vantro-Device")}) {
    if (std::string_view v = req.header(name); !v.empty()) displays_.Saw(v, peer);
  }

  auto [path, rawQuery] = splitTarget(req.target);
  const Route* route = findRoute(req.method, path);
  if (!route) return fixedAnswer(405, kJSONType, kMethodNotAllowed);
  const Query query = parseQuery(rawQuery);
  if ((route->rules & kZoneLength) && queryValue(query, "zone").size() > kMaxZoneName)
    return fixedAnswer(400, kJSONType, kZoneTooLong);
  const FeedQuery fq = feedQuery(query, req.header("Host"));
  // A source nobody follows is refused on every path.
  if ((route->rules & kKnownSource) && !fq.source.empty() && !macOnlySource(fq.source) && app_.label(fq.source).empty())
    return fixedAnswer(404, kJSONType, kUnknownSource);

  HttpAnswer a;
  uint64_t gen = 0;
  switch (route->push) {
    case Push::streams: {
      std::string_view display = req.header("X-Vantro-Display");
      if (display.empty()) display = req.header("X-Vantro-Device");
      return events_->stream(fq, std::string(display), std::string(peer));
    }
    case Push::waits: {
      // The feed as kept for this query and generation: its tag is compared
      // and its bytes written without building anything.
      EventHub::Feed f = events_->current(fq);
      gen = f.gen;
      a.shared = std::move(f.bytes);
      a.etag = std::move(f.tag);
      break;
    }
    case Push::none: {
      Call g(app_, displays_, req, peer, query, fq);
      a = route->answer(g);
      if (route->validator == Validator::none || a.status != 200) return a;
      a.etag = entityTag(a.bytes(), route->validator == Validator::feed);
      break;
    }
  }
  std::string joined;
  const std::string_view ifNoneMatch = headerList(req, "If-None-Match", joined);
  if (ifNoneMatch.empty() || !noneMatchHits(ifNoneMatch, a.etag)) return a;
  if (route->push == Push::waits) {
    if (const int wait = longPollSeconds(queryValue(query, "wait")); wait > 0)
      return events_->longPoll(fq, std::move(a.etag), wait, gen, std::string(peer));
  }
  HttpAnswer notModified;
  notModified.status = 304;
  notModified.contentType = a.contentType;
  notModified.etag = std::move(a.etag);
  return notModified;
}

}  // namespace vantro
