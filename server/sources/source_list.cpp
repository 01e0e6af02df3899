#include "sources/source_list.h"

#include "sources/plex/plex_source.h"
#include "sources/roon/roon_source.h"

namespace vantro {

using namespace std::chrono_literals;

SourceList makeSources(const Config& cfg, Runtime& rt) {
  return {
      std::make_shared<RoonSource>(rt.io, cfg),
      std::make_shared<PlexSource>(rt.work, 3s),
  };
}

}  // namespace vantro
