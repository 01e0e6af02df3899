#pragma once
// The Roon source: discovery or a configured Core, one WebSocket session at a
// time speaking MOO, extension registration and pairing, zones, transport control.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/source.h"
#include "core/track.h"

namespace vantro {


class RoonClient {
 public:
  // A stopped client that has read its pairing file (roon.json in dataDir).
  RoonClient(boost::asio::io_context& io, std::string dataDir, std::chrono::seconds pausedTimeout);
  ~RoonClient();
  RoonClient(const RoonClient&) = delete;
  RoonClient& operator=(const RoonClient&) = delete;

  // Run as a new background task whenever the zones or the status change. Set before Start.
  std::function<void()> OnChange;

  // (Re)starts the connection loop with this zone and Core address ("" = discover). Returns at once.
  void Start(std::string zone, std::string core);
  // Stops the loop, closes the session at once and forgets the zones. Returns at once.
  void Stop();
  // The zone to follow ("" = automatic choice); sends a change notice.
  void SetZone(std::string zone);
  // How long a paused zone still counts as paused (0 = for ever); no notice.
  void SetPausedTimeout(std::chrono::seconds timeout);
  // The server's base address ("http://192.168.1.20:8765"), from which the
  // addresses shown to Roon are made; used from the next registration on.
  void SetBaseURL(std::string base);
  // The one-line status ("Off", "Connected to …", …). Thread-safe, never blocks on the network.
  std::string Status() const;

  // The track of a zone by name, or of the followed zone for "".
  vantro::Track Track(const std::string& zone) const;
  std::vector<zoneState> ZoneStates() const;
  // Empty text when the request(s) went to the Core, else the error text.
  std::string Control(const std::string& zone, const std::string& action, std::optional<int64_t> value);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};


}  // namespace vantro
