#include "track.h"

namespace vantro {

std::string Track::text() const { return Title; }
std::string Track::JSON(bool, std::string_view, const ArtworkStore&) const { return "{}"; }
Track newTrack(std::string source) {
  Track t;
  t.Source = std::move(source);
  t.State = "not_running";
  return t;
}
std::string toASCII(std::string_view text) { return std::string(text); }
std::string_view sourceLabel(std::string_view) noexcept { return {}; }

}  // namespace vantro
