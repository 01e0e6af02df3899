// Feeds arbitrary bytes to the Plex answer parser and the address builders.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sources/plex/plex_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vantro::Track t = vantro::plexParse(in, "");
  // The player filter takes the first line, so lines after it still reach the parser.
  const size_t nl = in.find('\n');
  if (nl != std::string_view::npos) vantro::plexParse(in.substr(nl + 1), in.substr(0, nl));
  vantro::PlexAddress a = vantro::plexSessionsURL(in);
  if (a.error.empty() && a.url.empty()) __builtin_trap();
  if (!t.ArtworkKey.empty()) vantro::plexArtworkURL("http://127.0.0.1:32400/status/sessions", std::string_view(t.ArtworkKey).substr(5));
  vantro::plexArtworkURL("https://plex.example/status/sessions", in);
  return 0;
}
