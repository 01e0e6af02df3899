/*
 * Turns playback reports into a capped, newest-first list of plays that survives a restart. Each
 * pair of source and zone has its own watch, which a report opens, keeps or drops; the first
 * report at or past the threshold puts the play into the list and rewrites the whole file. No
 * timer runs here, so nothing is logged between reports. One mutex covers the list, the watches
 * and the file write, so writes reach the disk in the order the plays were logged.
 */
#include "core/history.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "util/json.h"
#include "util/text.h"

namespace vantro {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxItems = 200;
constexpr char kSep = '\x1f';

// Floors to whole seconds: a play begun at 18:04:09.900 is dated 18:04:09Z.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// The separator keeps the two parts distinct: without it "ab" with "c" and "a" with "bc" would
// give the same key.
std::string joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).push_back(kSep);
  out.append(b);
  return out;
}

}  // namespace

void appendHistoryItems(std::string& out, const std::vector<HistoryItem>& items, bool escapeHTML) {
  const JsonEscape esc = escapeHTML ? JsonEscape::file : JsonEscape::answer;
  out.push_back('[');
  bool first = true;
  for (const HistoryItem& it : items) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"title\":";
    appendJSONString(out, it.Title, esc);
    out += ",\"artist\":";
    appendJSONString(out, it.Artist, esc);
    out += ",\"album\":";
    appendJSONString(out, it.Album, esc);
    out += ",\"source\":";
    appendJSONString(out, it.Source, esc);
    out += ",\"zone\":";
    appendJSONString(out, it.Zone, esc);
    out += ",\"played_at\":";
    appendJSONString(out, it.PlayedAt, esc);
    out.push_back('}');
  }
  out.push_back(']');
}

std::vector<HistoryItem> parseHistory(std::string_view text) {
  std::vector<HistoryItem> items;
  // With exceptions off, malformed text gives a discarded value, which is not an array and so
  // leaves by the same check as a wrong top-level type.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) return items;
  items.reserve(doc.size());
  for (const auto& e : doc) {
    // A stray entry costs only itself; the others still load.
    if (!e.is_object()) continue;
    items.push_back({memberText(e, "title"), memberText(e, "artist"), memberText(e, "album"), memberText(e, "source"),
                     memberText(e, "zone"), memberText(e, "played_at")});
  }
  return items;
}

History::History(std::string dataDir)
    : History(std::move(dataDir), [] { return std::chrono::system_clock::now(); },
              [] { return std::chrono::steady_clock::now(); }) {}

History::History(std::string dataDir, Clock wall, SteadyClock steady)
    : path(joinPath(dataDir, "history.json")), now(std::move(wall)), steadyNow(std::move(steady)) {
  std::string text;
  if (readFile(path, text)) items = parseHistory(text);
}

void History::Observe(const Track& track) {
  if (track.Title.empty()) return;
  const std::string key = joined(track.Source, track.Zone);
  std::string identity = joined(track.Title, track.Artist);
  identity.push_back(kSep);
  identity += track.Album;
  const auto t = now();
  const auto mono = steadyNow();

  std::lock_guard lock(mu);
  auto w = watch.find(key);
  if (track.State != "playing") {
    // A pause or stop drops a play that is not yet logged, so its time starts again from zero. The
    // watch of a logged play stays while the track is the same, so resuming it does not log it
    // twice.
    if (w != watch.end() && (w->second.key != identity || !w->second.logged)) watch.erase(w);
    return;
  }
  if (w == watch.end() || w->second.key != identity) {
    w = watch.insert_or_assign(key, Watch{identity, t, mono, false}).first;
  }
  std::chrono::milliseconds threshold = 20s;
  if (track.Duration > 0 && track.Duration < 40) {
    // A 30 s track needs 30 * 1000 / 2 = 15000 ms. At 40 s, half the length meets the fixed 20 s,
    // so the threshold has no jump there; a length of 0 keeps 20 s.
    threshold = std::chrono::milliseconds(static_cast<int64_t>(track.Duration * 1000 / 2));
  }
  if (w->second.logged || mono - w->second.started < threshold) return;
  w->second.logged = true;

  items.insert(items.begin(),
               HistoryItem{track.Title, track.Artist, track.Album, track.Source, track.Zone, rfc3339(w->second.since)});
  // New plays go in at the front, so cutting the tail drops the oldest. An overlong list read from
  // the file is also cut here, at the first play logged.
  if (items.size() > kMaxItems) items.resize(kMaxItems);

  // A failed write keeps the list in memory; the next logged play writes it again.
  std::string doc;
  doc.reserve(items.size() * 128);
  appendHistoryItems(doc, items, true);
  (void)writeFileAtomic(path, doc, 0644);
}

std::vector<HistoryItem> History::List(int limit, const std::string& source, const std::string& zone) const {
  std::vector<HistoryItem> out;
  // The cast below relies on this: a negative limit would turn into a huge size_t.
  if (limit <= 0) return out;
  std::lock_guard lock(mu);
  for (const HistoryItem& it : items) {
    if (!source.empty() && it.Source != source) continue;
    if (!zone.empty() && !equalFold(it.Zone, zone)) continue;
    out.push_back(it);
    if (out.size() >= static_cast<size_t>(limit)) break;
  }
  return out;
}

}  // namespace vantro
