#pragma once
// The recently played list, kept in history.json.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/track.h"

namespace vantro {

struct HistoryItem {
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string Source;
  std::string Zone;
  std::string PlayedAt;  // RFC 3339 in UTC, e.g. 2024-05-01T18:04:09Z
};

// Appends items as a compact JSON list, members in the record's order.
void appendHistoryItems(std::string& out, const std::vector<HistoryItem>& items, bool escapeHTML);

// The items of a history file; an unreadable or non-list document gives none.
std::vector<HistoryItem> parseHistory(std::string_view text);

class History {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  // Reads history.json of dataDir; a missing or corrupt file reads as empty.
  explicit History(std::string dataDir);
  // As above with the clocks replaced (for tests): the wall clock dates a
  // play, the monotonic clock measures how long it has been playing, so a
  // step of the wall clock neither logs a play early nor holds it back.
  History(std::string dataDir, Clock wall, SteadyClock steady);

  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Notes what a source plays; logs a play once it has been seen playing
  // without a break for 20 s (half the length of a track shorter than 40 s)
  // and rewrites history.json. Tracks without a title are ignored.
  void Observe(const Track& track);
  // Up to limit items, newest first, whose source equals source exactly and
  // whose zone equals zone without regard to case (an empty filter matches all).
  std::vector<HistoryItem> List(int limit, const std::string& source, const std::string& zone) const;

 private:
  struct Watch {
    std::string key;
    std::chrono::system_clock::time_point since;     // when the play began, as logged
    std::chrono::steady_clock::time_point started;  // the same moment, for the threshold
    bool logged = false;
  };
  mutable std::mutex mu;
  std::string path;
  std::vector<HistoryItem> items;
  std::map<std::string, Watch> watch;
  Clock now;
  SteadyClock steadyNow;
};

}  // namespace vantro
