#pragma once
// The list of displays that poll the server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantro {

// Every display that polled with an identification header, keyed by its
// hardware address or else its network address. Thread-safe. Any client can
// send the header, so the list is bounded and cuts each field; a full list
// makes room at the expense of the address holding the most entries (the
// newcomer's own address when it holds as many), so that one client's flood
// only displaces its own fakes, and never a display whose stream is open.
class DisplayList {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxFieldBytes = 64;

  // While alive, the display it names is never evicted and is listed online.
  // It may outlive its list: it shares the list's state.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept = default;
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class DisplayList;
    struct State;
    std::shared_ptr<State> state_;
    std::string key_;
  };

  DisplayList();

  // Registers or refreshes the display that a header value of the form
  // "name;version;mac;board" names, seen now from ip.
  void Saw(std::string_view header, std::string_view ip);
  // Registers as Saw does, for a display whose stream stays open for as long
  // as the hold lives.
  [[nodiscard]] Hold Connected(std::string_view header, std::string_view ip);
  // Copies of the entries sorted by name, each "offline" when last seen more
  // than 120 s ago and not held, else "online". An empty list when none polled.
  nlohmann::json List() const;

  // The wall clock in whole Unix seconds; tests replace it before use.
  std::function<int64_t()> now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

 private:
  void store(std::string_view header, std::string_view ip, Hold* hold);

  std::shared_ptr<Hold::State> state_;
};

}  // namespace vantro
