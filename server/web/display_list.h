#pragma once
// The list of displays that poll the server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantro {

// Every display that polled with an identification header, keyed by its
// hardware address or else its network address. Thread-safe. Any client can
// send the header, so the list keeps the displays seen most recently and
// cuts each field.
class DisplayList {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxFieldBytes = 64;

  // Registers or refreshes the display that a header value of the form
  // "name;version;mac;board" names, seen now from ip.
  void Saw(std::string_view header, std::string_view ip);
  // Copies of the entries sorted by name, each "offline" when last seen more
  // than 120 s ago, else "online". An empty list when none polled.
  nlohmann::json List() const;

  // The wall clock in whole Unix seconds; tests replace it before use.
  std::function<int64_t()> now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

 private:
  struct Entry {
    nlohmann::json doc;
    uint64_t order = 0;  // when last seen, counted in calls to Saw
  };
  mutable std::mutex mu;
  std::map<std::string, Entry> byID;
  uint64_t calls = 0;
};

}  // namespace vantro
