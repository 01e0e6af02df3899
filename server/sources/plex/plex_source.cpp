#include "sources/plex/plex_source.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "util/json.h"
#include "util/text.h"

namespace vantro {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxAnswer = size_t(8) << 20;
constexpr double kSmoothWindow = 3.0;  // seconds a reported position may stray from the expected one

// Whether two absolute addresses have the same scheme, host and port.
bool sameOrigin(std::string_view a, std::string_view b) {
  auto ua = boost::urls::parse_uri(a);
  auto ub = boost::urls::parse_uri(b);
  if (!ua || !ub || a.empty() || b.empty()) return false;
  return lowerASCII(ua->scheme()) == lowerASCII(ub->scheme()) && lowerASCII(ua->encoded_host()) == lowerASCII(ub->encoded_host()) &&
         ua->port_number() == ub->port_number();
}

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }



// The JSON reader refuses invalid UTF-8 outright; one odd byte in a title
// must not cost the whole answer, so such bytes become U+FFFD first. None
// when the text is valid already, so that a large answer is not copied.
std::optional<std::string> repairedUTF8(std::string_view s) {
  std::string out;
  bool copying = false;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // the common case, and fast
      if (copying) out.push_back(s[i]);
      ++i;
      continue;
    }
    const Utf8Char d = decodeUTF8(s, i);
    if (d.valid) {
      if (copying) out.append(s.substr(i, d.len));
      i += d.len;
      continue;
    }
    if (!copying) {
      out.reserve(s.size() + 16);
      out.assign(s.substr(0, i));
      copying = true;
    }
    out.append("\xEF\xBF\xBD");
    ++i;
  }
  if (!copying) return std::nullopt;
  return out;
}

// The three ways of reading a session member. Members of a session are looked
// up by their exact name.
std::string text(const json& obj, const char* name) { return memberText(obj, name, MemberName::exact); }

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
  if (n == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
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
  return s == "buffering" ? "playing" : s;
}

// How deep a sessions answer may nest. A real one goes about six levels
// down; anything far deeper is hostile and would cost memory per level.
constexpr size_t kMaxDepth = 64;

// The session members that a Track is filled from, looked up by exact name.
bool sessionField(std::string_view k) noexcept {
  for (std::string_view f : {"type", "title", "grandparentTitle", "originalTitle", "parentTitle", "parentYear", "year",
                             "duration", "viewOffset", "ratingKey", "key", "index", "parentIndex", "thumb",
                             "parentThumb", "grandparentThumb"})
    if (k == f) return true;
  return false;
}

bool playerField(std::string_view k) noexcept {
  return k == "state" || k == "title" || k == "product" || k == "device" || k == "platform";
}

// What one MediaContainer.Metadata value amounts to: the sessions that can be
// chosen, kept as they stream past so that no list of sessions is ever held.
struct MetadataPick {
  enum Kind { Null, List, Other } kind = Null;
  bool badElement = false;  // a session that is neither an object nor null
  std::shared_ptr<const json> first, playing, paused;
};

struct ContainerPick {
  bool isObject = false;
  std::map<std::string, MetadataPick, std::less<>> metadata;  // by member name, each equal to "Metadata" but for case
};

// The value of the member that member() would find: the exact name, else the
// first name equal but for case in byte order (the order of a JSON object).
template <class T>
const T* pick(const std::map<std::string, T, std::less<>>& m, std::string_view name) {
  if (auto it = m.find(name); it != m.end()) return &it->second;
  return m.empty() ? nullptr : &m.begin()->second;
}

// Reads a sessions answer as it is parsed. Only the few members that a Track
// is filled from are kept, and only for the session being read and the ones
// that may be chosen; an answer nested deeper than kMaxDepth is refused at
// once. So a hostile answer costs little more than its own text.
class SessionsReader final : public json::json_sax_t {
 public:
  explicit SessionsReader(std::string filter) : filter_(std::move(filter)) {}

  bool rootIsObject = false;
  std::map<std::string, ContainerPick, std::less<>> containers;  // by member name, as above

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return scalar(false); }  // never in JSON text

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Role { Skip, Root, Container, Metadata, Session, Player, Genre, GenreItem, Leaf };

  struct Frame {
    Role role;
    bool isObject;
    std::string key;          // the member whose value comes next (objects)
    size_t items = 0;         // values seen so far (lists)
    json* node = nullptr;     // where kept members go (Session, Player, GenreItem, Genre)
    ContainerPick* container = nullptr;
    MetadataPick* metadata = nullptr;
  };

  // The role of the value that comes next, from the container it is in.
  Role nextRole() const {
    if (stack_.empty()) return Role::Root;
    const Frame& f = stack_.back();
    switch (f.role) {
      case Role::Root:
        return f.isObject && equalFoldASCII(f.key, "MediaContainer") ? Role::Container : Role::Skip;
      case Role::Container:
        return f.isObject && equalFoldASCII(f.key, "Metadata") ? Role::Metadata : Role::Skip;
      case Role::Metadata:
        return f.isObject ? Role::Skip : Role::Session;
      case Role::Session:
        if (!f.isObject) return Role::Skip;
        if (f.key == "Player") return Role::Player;
        if (f.key == "Genre") return Role::Genre;
        return sessionField(f.key) ? Role::Leaf : Role::Skip;
      case Role::Player:
        return f.isObject && playerField(f.key) ? Role::Leaf : Role::Skip;
      case Role::Genre:
        return !f.isObject && f.items == 0 ? Role::GenreItem : Role::Skip;
      case Role::GenreItem:
        return f.isObject && f.key == "tag" ? Role::Leaf : Role::Skip;
      default:
        return Role::Skip;
    }
  }

  // Puts a kept value where the role says and returns where it landed.
  json* keep(json v) {
    Frame& f = stack_.back();
    if (f.role == Role::Genre) {
      f.node->push_back(std::move(v));
      return &f.node->back();  // the only element ever kept, so the address holds
    }
    json& slot = (*f.node)[f.key];  // a later duplicate replaces, as in a parsed document
    slot = std::move(v);
    return &slot;
  }

  // A value is made only where it is kept.
  template <class V>
  bool scalar(V&& v) {
    constexpr bool isNull = std::is_same_v<std::decay_t<V>, std::nullptr_t>;
    const Role role = nextRole();
    switch (role) {
      case Role::Root:
        break;  // not an object: rootIsObject stays false
      case Role::Container: {
        ContainerPick& c = containers[stack_.back().key];
        c = ContainerPick{};
        break;
      }
      case Role::Metadata: {
        MetadataPick& m = stack_.back().container->metadata[stack_.back().key];
        m = MetadataPick{};
        m.kind = isNull ? MetadataPick::Null : MetadataPick::Other;
        break;
      }
      case Role::Session:
        if (!isNull) stack_.back().metadata->badElement = true;
        break;
      case Role::Leaf:
      case Role::Player:
      case Role::Genre:
      case Role::GenreItem:
        keep(json(std::forward<V>(v)));
        break;
      default:
        break;
    }
    if (!stack_.empty()) ++stack_.back().items;
    return true;
  }

  bool open(bool isObject) {
    if (stack_.size() >= kMaxDepth) return false;
    const Role role = nextRole();
    Frame f{role, isObject, {}};
    switch (role) {
      case Role::Root:
        rootIsObject = isObject;
        break;
      case Role::Container: {
        ContainerPick& c = containers[stack_.back().key];
        c = ContainerPick{};
        c.isObject = isObject;
        f.container = &c;
        break;
      }
      case Role::Metadata: {
        MetadataPick& m = stack_.back().container->metadata[stack_.back().key];
        m = MetadataPick{};
        m.kind = isObject ? MetadataPick::Other : MetadataPick::List;
        f.metadata = &m;
        break;
      }
      case Role::Session:
        if (isObject) {
          session_ = json::object();
          f.node = &session_;
          f.metadata = stack_.back().metadata;
        } else {
          stack_.back().metadata->badElement = true;
          f.role = Role::Skip;
        }
        break;
      case Role::Player:
      case Role::Genre:
      case Role::GenreItem:
      case Role::Leaf: {
        // Kept as an empty value of its kind: the lookups only ask for the kind.
        json* at = keep(isObject ? json::object() : json::array());
        const bool wanted = role == Role::Player ? isObject : role == Role::Genre ? !isObject
                          : role == Role::GenreItem ? isObject : false;
        f.role = wanted ? role : Role::Skip;
        f.node = wanted ? at : nullptr;
        break;
      }
      default:
        break;
    }
    if (!stack_.empty()) ++stack_.back().items;
    stack_.push_back(std::move(f));
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.role == Role::Session) consider(*f.metadata);
    return true;
  }

  // A session that has been read: kept if it is music for the filter and may
  // be the one chosen (the first playing, else the first paused, else the first).
  void consider(MetadataPick& m) {
    if (text(session_, "type") != "track") return;
    if (!filter_.empty()) {
      const json& p = object(session_, "Player");
      bool match = false;
      for (const char* k : {"title", "product", "device", "platform"}) {
        if (lowerCased(text(p, k)).find(filter_) != std::string::npos) {
          match = true;
          break;
        }
      }
      if (!match) return;
    }
    const std::string state = playerState(session_);
    const bool first = !m.first, playing = !m.playing && state == "playing", paused = !m.paused && state == "paused";
    if (!first && !playing && !paused) return;
    auto s = std::make_shared<const json>(std::move(session_));
    if (first) m.first = s;
    if (playing) m.playing = s;
    if (paused) m.paused = s;
  }

  const std::string filter_;
  std::vector<Frame> stack_;
  json session_;  // the session being read, with only the members kept
};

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
  PlexSettings settings;  // the settings followed now, for covers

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
      if (reported == clock->raw || std::fabs(reported - expected) < kSmoothWindow) t.Position = expected;
    }
    if (t.Duration > 0 && t.Position > t.Duration) t.Position = t.Duration;
    clock = plexClock{t.ID, reported, t.Position, at};
  }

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
    if (!t.ArtworkKey.empty()) t.ArtworkURL = plexArtworkURL(url, std::string_view(t.ArtworkKey).substr(5));
    return t;
  }
};

PlexSource::PlexSource(boost::asio::thread_pool& work, std::chrono::milliseconds timeout)
    : PlexSource(work, timeout, [] { return std::chrono::steady_clock::now(); }) {}

PlexSource::PlexSource(boost::asio::thread_pool& work, std::chrono::milliseconds timeout, Clock now)
    : impl_(std::make_shared<Impl>(work, timeout, std::move(now))) {}

PlexSource::~PlexSource() = default;

void PlexSource::Fetch(std::string server, std::string token, std::string player, std::function<void(vantro::Track)> cb) {
  if (server.empty() || token.empty()) {
    cb(newTrack("plex", "Add your Plex server address and token in config.json"));
    return;
  }
  PlexAddress addr = plexSessionsURL(server);
  if (!addr.error.empty()) {
    cb(newTrack("plex", "Invalid Plex server address"));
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
    cb(std::move(t));
  });
}

void PlexSource::smoothPosition(Track& track) {
  std::lock_guard lock(impl_->mu);
  impl_->smoothPosition(track);
}

bool PlexSource::enabled(const Config& cfg) const { return plexSettings(cfg).Enabled; }

void PlexSource::start(const Config& cfg, SourceSink&) {
  std::lock_guard lock(impl_->mu);
  impl_->settings = plexSettings(cfg);
}

void PlexSource::stop() {}

bool PlexSource::apply(const Config& before, const Config& after) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->settings = plexSettings(after);
  }
  const PlexSettings a = plexSettings(after);
  const bool same = a.Enabled && a == plexSettings(before);
  return !same;
}

void PlexSource::refresh(const Config& cfg, SourceSink& sink) {
  PlexSettings p = plexSettings(cfg);
  Fetch(std::move(p.Server), std::move(p.Token), std::move(p.Player), [&sink](Track t) { sink.report(std::move(t)); });
}

std::string PlexSource::status(const Track& stored) const { return stored.Error ? *stored.Error : stored.State; }

std::string PlexSource::statusLine(const Track& stored) const {
  return stored.Error && !stored.Error->empty() ? *stored.Error : "connected";
}

std::optional<std::string> PlexSource::fetchCover(const std::string& url, std::chrono::milliseconds timeout,
                                                  size_t maxBytes) const {
  std::string server, token;
  {
    std::lock_guard lock(impl_->mu);
    server = impl_->settings.Server;
    token = impl_->settings.Token;
  }
  std::map<std::string, std::string> headers{{"Accept", "image/*"}};
  // The token goes only to the server it was given for: a cover named by an
  // answer of a server that has since been replaced is asked for without it.
  if (!token.empty() && sameOrigin(url, plexSessionsURL(server).url)) headers["X-Plex-Token"] = token;
  HttpGetResult r = httpGet(url, headers, timeout, maxBytes);
  if (!r.error.empty() || r.status != 200) return std::nullopt;
  return std::move(r.body);
}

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

Track plexParse(std::string_view body, std::string_view player) {
  Track t = newTrack("plex");
  t.State = "stopped";
  const auto unexpected = [&t] {
    t.setError("Unexpected answer from the Plex server");
    return t;
  };

  SessionsReader reader(lowerCased(trimSpace(player)));
  try {
    const std::optional<std::string> repaired = repairedUTF8(body);
    const std::string_view text = repaired ? std::string_view(*repaired) : body;
    if (!json::sax_parse(text.data(), text.data() + text.size(), &reader)) return unexpected();
  } catch (const std::exception&) {
    return unexpected();  // out of memory while reading counts as a bad answer, never as a crash
  }
  if (!reader.rootIsObject) return unexpected();
  const ContainerPick* container = pick(reader.containers, "MediaContainer");
  if (!container || !container->isObject) return unexpected();
  const MetadataPick* metadata = pick(container->metadata, "Metadata");
  if (metadata && (metadata->kind == MetadataPick::Other || metadata->badElement)) return unexpected();
  const json* chosen = nullptr;
  if (metadata) {
    for (const auto* p : {&metadata->playing, &metadata->paused, &metadata->first}) {
      if (*p) {
        chosen = p->get();
        break;
      }
    }
  }
  if (!chosen) return t;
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
  t.Duration = number(s, "duration") / 1000;
  t.Position = number(s, "viewOffset") / 1000;
  t.ID = firstNonEmpty(text(s, "ratingKey"), text(s, "key"));
  t.Zone = text(object(s, "Player"), "title");
  t.TrackNumber = whole(number(s, "index"));
  t.DiscNumber = whole(number(s, "parentIndex"));
  for (const char* k : {"thumb", "parentThumb", "grandparentThumb"}) {
    std::string thumb = text(s, k);
    if (!thumb.empty() && thumb.front() == '/') {
      t.ArtworkKey = "plex:" + thumb;
      break;
    }
  }
  return t;
}

}  // namespace vantro
