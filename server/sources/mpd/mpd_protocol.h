#pragma once
// What MPD's answers mean for the feed, and which command an action of
// /control is: pure, so that they are tested without a daemon.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/track.h"

namespace vantro {

// The "name: value" lines of one answer, in their order.
using MpdPairs = std::vector<std::pair<std::string, std::string>>;

// The feed's track from the answers to "status" and "currentsong": Source
// "mpd", Position the elapsed time of that status. A stream (a song whose
// file is an address) shows its station's name as the title and what the
// station plays now as the stream title.
Track mpdTrack(const MpdPairs& status, const MpdPairs& song);

// The command (name and arguments) for an action of /control, given the
// track shown now; or the error text when there is none.
struct MpdCommand {
  std::vector<std::string> args;
  std::string error;
};
MpdCommand mpdControl(std::string_view action, std::optional<int64_t> value, const Track& now);

}  // namespace vantro
