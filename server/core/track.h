#pragma once
// The now-playing record that every source fills and every consumer reads,
// its one-line text, the feed object and the ASCII folding.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantro {

struct Track {
  std::string Source;
  std::string State;
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string AlbumArtist;
  std::string Artists;
  std::string Genre;
  std::optional<int64_t> Year;
  double Duration = 0;
  double Position = 0;
  std::string ID;
  std::string StreamTitle;
  std::string Zone;
  std::optional<std::string> Error;
  int64_t TrackNumber = 0;
  int64_t TrackCount = 0;
  int64_t DiscNumber = 0;
  std::string Playlist;
  int64_t QueueIndex = 0;
  int64_t QueueCount = 0;
  std::optional<int64_t> QueueRemaining;
  std::optional<int64_t> Volume;
  // The cover: its identity, and where the source that made the track finds
  // it (no credentials: the source adds those when it fetches).
  std::string ArtworkKey;
  std::string ArtworkURL;

  bool running() const noexcept { return State != "not_running"; }
  bool active() const noexcept { return State == "playing" || State == "paused"; }
  void setError(std::string message) { Error = std::move(message); }

  // The one-line form: the stream title, or "Artist - Title (Album)" without the empty parts.
  std::string text() const;

  // The feed object, compact, keys in ascending byte order, no final line end.
  // base is "http://host[:port]" without a trailing slash; artworkPath is the
  // cover's path on this server ("/artwork?id=…"), empty while none is stored.
  std::string JSON(bool ascii, std::string_view base, std::string_view artworkPath) const;
};

// A track of the given source in the state "not_running", every other field empty.
Track newTrack(std::string source);
// The same carrying an error text: what is shown for a source that cannot be followed.
Track newTrack(std::string source, std::string error);

// The first non-empty text of its arguments, or the empty text.
template <class... T>
std::string firstNonEmpty(const T&... texts) {
  std::string out;
  ((out.empty() ? (void)(out = std::string(std::string_view(texts))) : (void)0), ...);
  return out;
}

// Folds text to plain ASCII: the folding table, NFKD, then everything above U+007F dropped.
std::string toASCII(std::string_view text);

// The label of a player that only the macOS edition follows ("music" ->
// "Apple Music"), empty for any other identifier.
std::string_view sourceLabel(std::string_view id) noexcept;

}  // namespace vantro
