// Feeds arbitrary zone subscription bodies to the zone table, then reads it
// back the ways the program does: the track, the zone list, transport control.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sources/roon/roon_impl.h"

namespace {

class discardConn : public vantro::roonConn {
 public:
  void write(std::string) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static boost::asio::io_context io;
  static auto impl = std::make_shared<vantro::RoonClient::Impl>(io, "/nonexistent-vantro-fuzz", std::chrono::seconds(60));
  static auto conn = std::make_shared<discardConn>();
  static auto clock = vantro::RoonClient::Impl::Clock::time_point{} + std::chrono::hours(1);
  impl->now = [] { return clock; };
  impl->attach(impl->runID, conn, "http://127.0.0.1:9330");
  impl->coreName = "Fuzz Core";

  // The first byte picks the message name and how much time passes.
  const uint8_t head = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  static const char* names[] = {"Subscribed", "Changed", "Changed", "Unsubscribed"};
  clock += std::chrono::seconds(head >> 2);
  {
    std::lock_guard lock(impl->mu);
    if ((head & 3) == 0) impl->resetZones();
  }
  impl->zonesMessage(impl->runID, names[head & 3], std::string(body));

  // Registered: a track always has a state, "loading" shows as playing, and a
  // stopped track carries nothing but its zone.
  auto check = [](const vantro::Track& tr) {
    if (tr.State.empty() || tr.State == "loading" || tr.State == "not_running") __builtin_trap();
    if (tr.State == "stopped" && (!tr.Title.empty() || !tr.ID.empty() || !tr.ArtworkURL.empty())) __builtin_trap();
  };
  check(impl->Track(""));
  for (const auto& z : impl->ZoneStates()) {
    if (z.name.empty() || z.state.empty()) __builtin_trap();
    check(impl->Track(z.name));
  }
  (void)impl->Control("", "volume", int64_t(head) - 20);
  (void)impl->Control("", "seek", int64_t(head));
  return 0;
}
