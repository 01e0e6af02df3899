#include "sources/source_list.h"

#include "sources/plex/plex_source.h"
#include "sources/roon/roon_source.h"
#ifdef VANTRO_SOURCE_MPD
#include "sources/mpd/mpd_settings.h"
#include "sources/mpd/mpd_source.h"
#endif

namespace vantro {

using namespace std::chrono_literals;

void registerSourceSettings() {
#ifdef VANTRO_SOURCE_MPD
  registerMpdSettings();
#endif
}

SourceList makeSources(const Config& cfg, Runtime& rt) {
  return {
      std::make_shared<RoonSource>(rt.io, cfg),
      std::make_shared<PlexSource>(rt.work, 3s),
#ifdef VANTRO_SOURCE_MPD
      std::make_shared<MpdSource>(rt.io),
#endif
  };
}

}  // namespace vantro
