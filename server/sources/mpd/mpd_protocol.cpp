/*
 * Turns MPD's text answers into a track and control actions into MPD commands, without any I/O or
 * shared state. Small readers look up fields by name and parse numbers leniently, so a missing or
 * malformed field falls back to a default instead of failing the whole track. The two directions
 * meet in the track: mpdControl reads the state and volume that mpdTrack filled in to choose or
 * refuse a command.
 */
#include "sources/mpd/mpd_protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/text.h"

namespace vantro {
namespace {

// The first match wins. The pointer leads into pairs, so it must not outlive them.
const std::string* find(const MpdPairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (equalFoldASCII(k, name)) return &v;
  return nullptr;
}

// A missing field and an empty one look the same to the caller.
std::string value(const MpdPairs& pairs, std::string_view name) {
  const std::string* v = find(pairs, name);
  return v ? *v : std::string();
}

// Every value of a tag that may come more than once (Artist, Genre), joined.
std::string joined(const MpdPairs& pairs, std::string_view name) {
  // Empty values are skipped, so "A", "" and "B" give "A, B".
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!equalFoldASCII(k, name) || v.empty()) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// The leading whole number of a text ("3/12" -> 3, "2019-05-01" -> 2019).
std::optional<int64_t> leading(std::string_view s) {
  s = trimSpace(s);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Text after the digits is allowed, but a number too large for int64_t gives nothing.
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return n;
}

double decimal(std::string_view s) {
  s = trimSpace(s);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars also accepts "inf" and "nan", so finiteness is tested too. Zero stands for
  // unreadable as well as for a real 0.
  if (ec != std::errc() || !std::isfinite(d) || d < 0) return 0;
  return d;
}

}  // namespace

Track mpdTrack(const MpdPairs& status, const MpdPairs& song) {
  Track t = newTrack("mpd");
  const std::string state = value(status, "state");
  t.State = state == "play" ? "playing" : state == "pause" ? "paused" : "stopped";

  // A negative volume is not taken over; the field then stays as newTrack made it.
  if (auto v = leading(value(status, "volume")); v && *v >= 0) t.Volume = std::min<int64_t>(*v, 100);
  const auto length = leading(value(status, "playlistlength"));
  t.QueueCount = length.value_or(0);
  if (auto pos = leading(value(status, "song")); pos && t.State != "stopped" && *pos >= 0) {
    // MPD counts songs from 0: song 2 in a queue of 10 gives QueueIndex 3 and QueueRemaining 7.
    t.QueueIndex = *pos + 1;
    if (length) t.QueueRemaining = std::max<int64_t>(*length - *pos - 1, 0);
  }
  // A stopped player still reports its volume and queue length, but no song.
  if (t.State == "stopped" || song.empty()) return t;

  const std::string file = value(song, "file");
  t.ID = file;
  const bool stream = file.find("://") != std::string::npos;
  if (stream) {
    // What a station sends as its "title" is the line it plays now.
    t.Title = firstNonEmpty(value(song, "Name"), file);
    t.StreamTitle = value(song, "Title");
  } else {
    t.Title = value(song, "Title");
    if (t.Title.empty()) {
      // Untagged: the file's name is all there is.
      const auto slash = file.rfind('/');
      t.Title = slash == std::string::npos ? file : file.substr(slash + 1);
    }
    // A file's cover is found by its path; the key names the song, which
    // the store fetches once.
    t.ArtworkKey = "mpd:" + file;
    t.ArtworkURL = file;
  }
  t.Artist = joined(song, "Artist");
  t.Album = value(song, "Album");
  t.AlbumArtist = value(song, "AlbumArtist");
  t.Genre = joined(song, "Genre");
  if (auto y = leading(value(song, "Date")); y && *y > 0) t.Year = *y;
  // "3/12" sets number 3 and count 12; a part that is missing or 0 leaves its output untouched.
  auto numberAndCount = [](std::string_view text, int64_t& number, int64_t& count) {
    if (auto n = leading(text); n && *n > 0) number = *n;
    if (auto slash = text.find('/'); slash != std::string_view::npos)
      if (auto c = leading(text.substr(slash + 1)); c && *c > 0) count = *c;
  };
  // Only fills the helper's second output; the disc count is not passed on.
  int64_t discCount = 0;
  numberAndCount(value(song, "Track"), t.TrackNumber, t.TrackCount);
  numberAndCount(value(song, "Disc"), t.DiscNumber, discCount);

  // The decimal fields first; "time: elapsed:total" is the old whole-second one.
  t.Duration = decimal(firstNonEmpty(value(status, "duration"), value(song, "duration")));
  // Zero means neither decimal field gave a length; a time of "61:245" then yields 245.
  if (t.Duration == 0) {
    const std::string time = value(status, "time");
    if (auto colon = time.find(':'); colon != std::string::npos) t.Duration = decimal(time.substr(colon + 1));
  }
  t.Position = decimal(value(status, "elapsed"));
  return t;
}

MpdCommand mpdControl(std::string_view action, std::optional<int64_t> value, const Track& now) {
  // A paused song resumes where it stopped: "play" would start it again.
  const MpdCommand resume = now.State == "paused" ? MpdCommand{{"pause", "0"}, {}} : MpdCommand{{"play"}, {}};
  if (action == "play") return resume;
  if (action == "pause") return {{"pause", "1"}, {}};
  if (action == "playpause") {
    if (now.State == "playing") return {{"pause", "1"}, {}};
    return resume;
  }
  if (action == "stop") return {{"stop"}, {}};
  if (action == "next") return {{"next"}, {}};
  if (action == "previous" || action == "prev") return {{"previous"}, {}};
  if (action == "seek" || action == "seekby") {
    if (!value) return {{}, std::string(action) + " needs value=seconds"};
    // Without a sign seekcur takes an absolute position, so a negative value is raised to 0.
    if (action == "seek") return {{"seekcur", std::to_string(std::max<int64_t>(*value, 0))}, {}};
    // The sign makes seekcur relative: 10 is sent as "+10", while -10 already carries its own.
    return {{"seekcur", (*value < 0 ? "" : "+") + std::to_string(*value)}, {}};
  }
  if (action == "volume") {
    if (!value) return {{}, "volume needs value=0..100"};
    if (!now.Volume) return {{}, "MPD has no adjustable volume"};
    // Out-of-range values are clamped, not refused: 130 is sent as 100.
    return {{"setvol", std::to_string(std::clamp<int64_t>(*value, 0, 100))}, {}};
  }
  return {{}, "unknown action"};
}

}  // namespace vantro
