#pragma once
// The recently played list, kept in history.json.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "track.h"

namespace vantro {

struct HistoryItem {
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string Source;
  std::string Zone;
  std::string PlayedAt;  // RFC 3339 in UTC, e.g. 2024-05-01T18:04:09Z
};

class History {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Reads history.json of dataDir; a missing or corrupt file reads as empty.
  explicit History(std::string dataDir, Clock now = [] { return std::chrono::system_clock::now(); });

  // Notes what a source plays; logs a play once it has lasted long enough.
  void Observe(const Track& track);
  std::vector<HistoryItem> List(int limit, const std::string& source, const std::string& zone) const;

 private:
  struct Watch {
    std::string key;
    std::chrono::system_clock::time_point since;
    bool logged = false;
  };
  mutable std::mutex mu;
  std::string path;
  std::vector<HistoryItem> items;
  std::map<std::string, Watch> watch;
  Clock now;
};

}  // namespace vantro
