#pragma once
// Roon as one of the program's sources: the RoonClient, run by the settings.
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "core/source.h"
#include "sources/roon/roon_client.h"
#include "sources/roon/roon_settings.h"

namespace vantro {

class RoonSource final : public Source, public std::enable_shared_from_this<RoonSource> {
 public:
  // A stopped source; its client reads the pairing file (roon.json in cfg.dataDir).
  RoonSource(boost::asio::io_context& io, const Config& cfg);
  ~RoonSource() override;

  RoonClient& client() noexcept { return client_; }

  std::string_view id() const noexcept override { return "roon"; }
  std::string_view label() const noexcept override { return "Roon"; }
  bool enabled(const Config& cfg) const override { return roonSettings(cfg).Enabled; }
  void start(const Config& cfg, SourceSink& sink) override;
  void stop() override;
  bool apply(const Config& before, const Config& after) override;
  void refresh(const Config& cfg, SourceSink& sink) override;
  // The client's status line.
  std::string status(const Track& stored) const override;
  bool hasZones() const noexcept override { return true; }
  std::vector<zoneState> zones() const override;
  Track zoneTrack(const std::string& zone) const override;
  bool controllable() const noexcept override { return true; }
  std::string control(const std::string& zone, const std::string& action, std::optional<int64_t> value) override;

 private:
  // What the client's change notices need; under mu.
  SourceSink* sink() const;

  boost::asio::io_context& io_;
  RoonClient client_;
  mutable std::mutex mu;
  SourceSink* sink_ = nullptr;
  Config cfg_;  // the settings followed now
};

}  // namespace vantro
