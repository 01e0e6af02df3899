// Zones of the Roon Core: the subscription's messages, the zone choice, the
// mapping to Track, the zone list and transport control.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "sources/roon/roon_impl.h"
#include "util/json.h"
#include "util/text.h"

namespace vantro {

using json = nlohmann::json;

namespace {

// Member names are matched as the Core's peers match them: exactly first, then without regard to case.
const json* member(const json& obj, std::string_view key) {
  auto it = findMember(obj, key);
  return it != obj.end() ? &*it : nullptr;
}

// Readers for one member, beside readMemberText for text: an absent or null
// member leaves the field as it is; a member of another type fails the decoding.
bool readNumber(const json& obj, std::string_view key, std::optional<double>& out) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool readWhole(const json& obj, std::string_view key, std::optional<int64_t>& out) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return true;
  // is_number_integer is also true for unsigned values, and the parser stores non-negative numbers
  // as unsigned: -5 is read here, 5 below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = int64_t(v->get<uint64_t>());
    return true;
  }
  // Reached by fractions, by other types and by values above the signed range, such as
  // 9223372036854775808.
  return false;
}

// An object, or null for a record left at its defaults.
bool objectOrNull(const json* v) { return !v || v->is_null() || v->is_object(); }

// Missing lines stay empty texts, which lets Track fall back from three_line to two_line and
// one_line.
bool readLines(const json& obj, std::string_view key, roonLines& out) {
  const json* v = member(obj, key);
  if (!objectOrNull(v)) return false;
  if (!v || v->is_null()) return true;
  return readMemberText(*v, "line1", out.Line1) && readMemberText(*v, "line2", out.Line2) &&
         readMemberText(*v, "line3", out.Line3);
}

bool readNowPlaying(const json& v, roonNowPlaying& np) {
  return readNumber(v, "seek_position", np.SeekPosition) && readNumber(v, "length", np.Length) &&
         readMemberText(v, "image_key", np.ImageKey) && readLines(v, "one_line", np.OneLine) &&
         readLines(v, "two_line", np.TwoLine) && readLines(v, "three_line", np.ThreeLine);
}

bool readVolume(const json& v, roonVolume& vol) {
  return readMemberText(v, "type", vol.Type) && readNumber(v, "min", vol.Min) && readNumber(v, "max", vol.Max) &&
         readNumber(v, "value", vol.Value) && readNumber(v, "step", vol.Step);
}

bool readOutput(const json& v, roonOutput& out) {
  // A null output keeps its place in the list as a default record; its empty id makes Control pass
  // over it.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (!readMemberText(v, "output_id", out.OutputID)) return false;
  const json* vol = member(v, "volume");
  if (!objectOrNull(vol)) return false;
  if (vol && vol->is_object()) {
    // Volume is set only when the Core sent an object, but the numbers in it may still be missing,
    // so users test each one.
    out.Volume.emplace();
    if (!readVolume(*vol, *out.Volume)) return false;
  }
  return true;
}

// Builds the zone in a fresh record and hands it over only when every part was read. A null entry
// succeeds with a null pointer, which applyZone skips.
bool readZone(const json& v, zonePtr& out) {
  if (v.is_null()) {
    out = nullptr;
    return true;
  }
  if (!v.is_object()) return false;
  auto z = std::make_shared<roonZone>();
  if (!readMemberText(v, "zone_id", z->ZoneID) || !readMemberText(v, "display_name", z->DisplayName) ||
      !readMemberText(v, "state", z->State) || !readWhole(v, "queue_items_remaining", z->QueueItemsRemaining))
    return false;
  const json* np = member(v, "now_playing");
  if (!objectOrNull(np)) return false;
  if (np && np->is_object()) {
    z->NowPlaying.emplace();
    if (!readNowPlaying(*np, *z->NowPlaying)) return false;
  }
  const json* outs = member(v, "outputs");
  if (outs && !outs->is_null()) {
    if (!outs->is_array()) return false;
    z->Outputs.resize(outs->size());
    for (size_t i = 0; i < outs->size(); ++i)
      if (!readOutput((*outs)[i], z->Outputs[i])) return false;
  }
  out = std::move(z);
  return true;
}

bool readZoneList(const json& obj, std::string_view key, std::vector<zonePtr>& out) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  out.resize(v->size());
  for (size_t i = 0; i < v->size(); ++i)
    if (!readZone((*v)[i], out[i])) return false;
  return true;
}

// A JSON number for a volume target: whole values are written without a fraction.
json volumeNumber(double x) {
  // Below 2^53 a whole double converts to an integer exactly: 35.0 is written as 35, while 35.5
  // stays as it is.
  if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 9007199254740992.0) return json(int64_t(x));
  return json(x);
}

}  // namespace

// Decodes all or nothing: one known member of a wrong type discards the whole message, so the zone
// table never takes up half of one. Absent lists stay empty. Parsing runs without exceptions, and
// malformed text shows up as a discarded value.
std::optional<roonZonesBody> decodeZonesBody(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  roonZonesBody out;
  if (!readZoneList(doc, "zones", out.zones) || !readZoneList(doc, "zones_added", out.added) ||
      !readZoneList(doc, "zones_changed", out.changed))
    return std::nullopt;

  if (const json* v = member(doc, "zones_removed"); v && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    for (const auto& id : *v) {
      if (id.is_null()) {
        // Becomes an empty id, which matches nothing, as applyZone stores no zone without an id.
        out.removed.emplace_back();
      } else if (id.is_string()) {
        out.removed.push_back(id.get<std::string>());
      } else {
        return std::nullopt;
      }
    }
  }
  if (const json* v = member(doc, "zones_seek_changed"); v && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    for (const auto& e : *v) {
      roonSeekChange sc;
      // A null entry keeps an empty zone id and finds no zone later. An entry without
      // seek_position leaves it unset, which clears the zone's position when applied.
      if (!e.is_null()) {
        if (!e.is_object() || !readMemberText(e, "zone_id", sc.ZoneID) || !readNumber(e, "seek_position", sc.SeekPosition))
          return std::nullopt;
      }
      out.seekChanged.push_back(std::move(sc));
    }
  }
  return out;
}

bool isActiveState(std::string_view state) noexcept { return state == "playing" || state == "loading"; }

// Places the first output's value within its own range: Min -80, Max 0 and Value -20 give 60 / 80,
// so 75. The result is not clamped, so a value outside the range gives less than 0 or more than
// 100. Incremental volumes and incomplete ranges give nothing.
std::optional<int64_t> volumePercent(const roonZone& zone) noexcept {
  if (zone.Outputs.empty()) return std::nullopt;
  const auto& vol = zone.Outputs.front().Volume;
  if (!vol || vol->Type == "incremental" || !vol->Min || !vol->Max || !vol->Value) return std::nullopt;
  // Equal bounds would divide by zero.
  if (!(*vol->Max > *vol->Min)) return std::nullopt;
  const double pct = std::round((*vol->Value - *vol->Min) / (*vol->Max - *vol->Min) * 100);
  // A result beyond the whole numbers cannot be expressed as a percentage.
  if (!std::isfinite(pct) || pct >= 9.2e18 || pct <= -9.2e18) return std::nullopt;
  return int64_t(pct);
}

std::string zoneNameLower(std::string_view text) { return lowerCased(text); }

// ---- The zone table.

void RoonClient::Impl::resetZones() {
  // All four maps are keyed by zone id; the times go with the zones, so none from before a reset
  // can influence a later choice.
  zones.clear();
  playingSince.clear();
  lastPlayed.clear();
  pausedAt.clear();
}

// Stores a zone's new record and derives the times pickZone needs from the change of state. The
// previous state must be read before the record is replaced on the last line; for an unknown zone
// it is empty. Skipping null zones keeps null pointers out of the table, whose other users
// dereference them unchecked.
void RoonClient::Impl::applyZone(const zonePtr& zone, Clock::time_point at) {
  if (!zone || zone->ZoneID.empty()) return;
  const std::string& id = zone->ZoneID;
  std::string prev;
  if (auto it = zones.find(id); it != zones.end()) prev = it->second->State;

  // Repeated "playing" messages keep the first start time, but playing, loading, playing counts as
  // a new start.
  if (zone->State == "playing" && prev != "playing") playingSince[id] = at;
  // The previous state counts too, so the moment of pausing is recorded: a zone that plays until
  // 10:00 and then pauses was last played at 10:00.
  if (isActiveState(prev) || isActiveState(zone->State)) lastPlayed[id] = at;
  if (zone->State == "paused") {
    // Further messages about a zone that stays paused must not restart its timeout, so the first
    // time is kept. Any other state erases it, and the next pause counts afresh.
    if (!(prev == "paused" && pausedAt.count(id))) pausedAt[id] = at;
  } else {
    pausedAt.erase(id);
  }
  zones[id] = zone;
}

void RoonClient::Impl::zonesMessage(uint64_t run, const std::string& name, const std::string& body) {
  if (body.empty()) return;
  auto msg = decodeZonesBody(body);
  if (!msg) return;
  {
    std::lock_guard lock(mu);
    // A message from another run must not touch this run's table; the test is made under mu,
    // together with the update.
    if (run != runID) return;
    const auto at = now();
    if (name == "Changed") {
      // Removals come first, so an id both removed and added in one message ends up present. Seek
      // changes come last and thus reach the records just stored.
      for (const auto& id : msg->removed) {
        zones.erase(id);
        playingSince.erase(id);
        lastPlayed.erase(id);
        pausedAt.erase(id);
      }
      for (const auto& z : msg->added) applyZone(z, at);
      for (const auto& z : msg->changed) applyZone(z, at);
      for (const auto& sc : msg->seekChanged) {
        auto it = zones.find(sc.ZoneID);
        if (it == zones.end() || !it->second->NowPlaying) continue;
        // Control goes on reading its zone after releasing mu, so a stored record is never
        // altered: a changed copy takes its place.
        auto moved = std::make_shared<roonZone>(*it->second);
        moved->NowPlaying->SeekPosition = sc.SeekPosition;
        it->second = std::move(moved);
      }
    } else if (name == "Subscribed") {
      // A subscription brings the full list. With the previous states gone, a playing zone counts
      // as just started and a paused one as just paused; lastPlayed survives, so pickZone can
      // still rank the paused zones by it.
      zones.clear();
      for (const auto& z : msg->zones) applyZone(z, at);
    }
  }
  // Called with mu released, since a listener that asks for Track or ZoneStates takes the lock
  // again.
  changed();
}

// Reads the table, so the caller holds mu. A timeout of zero or less turns the limit off, and a
// zone paused for exactly the timeout is not yet too long.
bool RoonClient::Impl::pausedTooLong(const roonZone& zone) const {
  if (zone.State != "paused" || pausedTimeout <= Clock::duration::zero()) return false;
  auto it = pausedAt.find(zone.ZoneID);
  return it != pausedAt.end() && now() - it->second > pausedTimeout;
}

// With a name, a full match in any zone wins over a partial one, both regardless of case:
// "kitchen" picks "Kitchen" even if "Kitchen Left" comes first. A name that matches nothing gives
// null and never another zone. Without a name, the active zone that started last wins, then the
// paused zone played last, unless its pause has timed out. The caller holds mu.
zonePtr RoonClient::Impl::pickZone(const std::string& name) const {
  if (!name.empty()) {
    const std::string n = zoneNameLower(name);
    for (const auto& [id, z] : zones)
      if (zoneNameLower(z->DisplayName) == n) return z;
    for (const auto& [id, z] : zones)
      if (zoneNameLower(z->DisplayName).find(n) != std::string::npos) return z;
    return nullptr;
  }

  auto latest = [](const std::map<std::string, Clock::time_point>& times, const std::string& id) {
    auto it = times.find(id);
    // A zone still loading that has never played has no start time: it loses to any zone that has
    // one, yet is taken when it is the only one.
    return it == times.end() ? Clock::time_point::min() : it->second;
  };
  zonePtr best;
  Clock::time_point bestAt{};
  for (const auto& [id, z] : zones) {
    if (!isActiveState(z->State)) continue;
    const auto at = latest(playingSince, id);
    if (!best || at > bestAt) best = z, bestAt = at;
  }
  // Past this point nothing is active and best is still null, so the second loop starts clean.
  if (best) return best;
  for (const auto& [id, z] : zones) {
    if (z->State != "paused" || pausedTooLong(*z)) continue;
    const auto at = latest(lastPlayed, id);
    if (!best || at > bestAt) best = z, bestAt = at;
  }
  return best;
}

vantro::Track RoonClient::Impl::Track(const std::string& zone) const {
  vantro::Track tr = newTrack("roon");
  std::lock_guard lock(mu);
  // Without a Core name there is no connection to describe, and the status text is given as the
  // error.
  if (coreName.empty()) {
    tr.setError(statusText);
    return tr;
  }
  tr.State = "stopped";
  const std::string name = wanted(zone);
  const zonePtr z = pickZone(name);
  if (!z) {
    // Only a zone asked for by name is an error; having nothing to follow is plain "stopped".
    if (!name.empty()) tr.setError("Roon zone not found: " + name);
    return tr;
  }
  tr.Zone = z->DisplayName;
  // Loading is shown as playing, so a display does not flicker to another state between tracks.
  if (z->State == "loading") {
    tr.State = "playing";
  } else if (z->State.empty() || pausedTooLong(*z)) {
    tr.State = "stopped";
  } else {
    tr.State = z->State;
  }
  // A stopped zone, also one paused too long, gives its name and state but no track details.
  if (tr.State == "stopped" || !z->NowPlaying) return tr;

  const roonNowPlaying& np = *z->NowPlaying;
  tr.Title = firstNonEmpty(np.ThreeLine.Line1, np.TwoLine.Line1, np.OneLine.Line1);
  tr.Artists = firstNonEmpty(np.ThreeLine.Line2, np.TwoLine.Line2);
  // Artist is the part before the first separator: "A / B / C" gives "A", while Artists keeps the
  // whole text.
  const size_t sep = tr.Artists.find(" / ");
  tr.Artist = sep == std::string::npos ? tr.Artists : tr.Artists.substr(0, sep);
  tr.Album = np.ThreeLine.Line3;
  tr.Duration = np.Length.value_or(0);
  tr.Position = np.SeekPosition.value_or(0);
  tr.QueueRemaining = z->QueueItemsRemaining;
  tr.Volume = volumePercent(*z);
  // Tracks of one album can share an image key, so the title is needed to tell them apart, and the
  // zone id separates the same track in two zones.
  tr.ID = z->ZoneID + ":" + np.ImageKey + ":" + tr.Title;
  if (!np.ImageKey.empty() && !coreHTTP.empty()) {
    tr.ArtworkKey = "roon:" + np.ImageKey;
    tr.ArtworkURL = coreHTTP + "/api/image/" + np.ImageKey + "?scale=fit&width=640&height=640&format=image/jpeg";
  }
  return tr;
}

std::vector<zoneState> RoonClient::Impl::ZoneStates() const {
  std::vector<std::pair<std::string, zoneState>> keyed;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, z] : zones) {
      // Zones are chosen by name, so one without a name could not be picked from the list.
      if (z->DisplayName.empty()) continue;
      std::string state = z->State;
      if (state.empty() || pausedTooLong(*z)) state = "stopped";
      keyed.push_back({zoneNameLower(z->DisplayName), zoneState{z->DisplayName, std::move(state)}});
    }
  }
  // Sorted by the lower-case names worked out above, after mu is released. Zones with equal names
  // keep their order from the table.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<zoneState> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

// ---- Transport control.

std::string RoonClient::Impl::Control(const std::string& zone, const std::string& action,
                                      std::optional<int64_t> value) {
  std::shared_ptr<roonConn> c;
  zonePtr z;
  {
    std::lock_guard lock(mu);
    // Zone and connection are copied as shared pointers under mu, so both stay alive while the
    // request is built and sent without the lock.
    if (coreName.empty() || !conn) return "Roon is not connected";
    z = pickZone(wanted(zone));
    c = conn;
  }
  if (!z) return "No Roon zone to control";

  // Replies are dropped: an empty result from Control means the request was handed over, not that
  // the Core carried it out.
  const mooCallback ignore = [](const std::string&, const std::string&, const std::string&) {};
  auto control = [&](const char* what) {
    json body = {{"zone_or_output_id", z->ZoneID}, {"control", what}};
    request(c, "com.roonlabs.transport:2/control", &body, ignore);
    return std::string();
  };

  if (action == "play" || action == "pause" || action == "playpause" || action == "stop" || action == "next")
    return control(action.c_str());
  if (action == "previous" || action == "prev") return control("previous");

  if (action == "seek" || action == "seekby") {
    if (!value) return action + " needs value=seconds";
    // For "seek" the seconds are a position in the track; for "seekby" they are an offset, so -10
    // goes back ten seconds.
    json body = {{"zone_or_output_id", z->ZoneID},
                 {"how", action == "seek" ? "absolute" : "relative"},
                 {"seconds", *value}};
    request(c, "com.roonlabs.transport:2/seek", &body, ignore);
    return {};
  }

  if (action == "volume") {
    if (!value) return "volume needs value=0..100";
    const int64_t pct = std::clamp<int64_t>(*value, 0, 100);
    bool sent = false;
    // Each adjustable output gets the same percentage of its own range, so outputs with different
    // scales move together. The percentage in Track comes from the first output alone.
    for (const auto& out : z->Outputs) {
      if (out.OutputID.empty() || !out.Volume || out.Volume->Type == "incremental" || !out.Volume->Min ||
          !out.Volume->Max)
        continue;
      const double lo = *out.Volume->Min, hi = *out.Volume->Max;
      const double step = out.Volume->Step.value_or(1);
      double target = lo + (hi - lo) * double(pct) / 100;
      // Rounds to a multiple of the step. For a range of -80 to 0 with step 0.5, 33 percent is
      // -53.6, which becomes -53.5. A step of zero or less skips this, as it could not be divided
      // by.
      if (step > 0) target = std::round(target / step) * step;
      json body = {{"output_id", out.OutputID}, {"how", "absolute"}, {"value", volumeNumber(target)}};
      request(c, "com.roonlabs.transport:2/change_volume", &body, ignore);
      sent = true;
    }
    // Nothing was sent if the zone has no outputs or each was passed over above.
    return sent ? std::string() : "This Roon zone has no adjustable volume";
  }
  return "unknown action";
}

}  // namespace vantro
