#include "core/source.h"

namespace vantro {

// What a source without zones or transport control answers.
Track Source::zoneTrack(const std::string&) const { return newTrack(std::string(id())); }

std::string Source::control(const std::string&, const std::string&, std::optional<int64_t>) {
  return std::string(label()) + " can't be controlled from Vantro yet";
}

}  // namespace vantro
