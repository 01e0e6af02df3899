#pragma once
// The MPD source: one connection to the daemon, parked in "idle" between
// changes so that a pause or a skip is reported as soon as MPD makes it.
// Covers are read over a connection of their own, on the cover pool.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/source.h"

namespace vantro {

class MpdSource final : public Source, public std::enable_shared_from_this<MpdSource> {
 public:
  // A stopped source; its connection runs on io. Make it with make_shared.
  explicit MpdSource(boost::asio::io_context& io);
  ~MpdSource() override;
  MpdSource(const MpdSource&) = delete;
  MpdSource& operator=(const MpdSource&) = delete;

  std::string_view id() const noexcept override { return "mpd"; }
  std::string_view label() const noexcept override { return "MPD"; }
  // On when a server is set.
  bool enabled(const Config& cfg) const override;
  void start(const Config& cfg, SourceSink& sink) override;
  void stop() override;
  // Connects anew when the server or the password changed (and then forgets
  // the track of the old one).
  bool apply(const Config& before, const Config& after) override;
  // Reports the last track, its position carried on while it plays.
  void refresh(const Config& cfg, SourceSink& sink) override;
  // The stored track's error, else its state.
  std::string status(const Track& stored) const override;
  bool controllable() const noexcept override { return true; }
  // Queues the command on the connection: "" once handed over, else the
  // error text ("MPD is not connected", "unknown action", ...).
  std::string control(const std::string& zone, const std::string& action, std::optional<int64_t> value) override;
  // The picture inside the song's file (readpicture), else a cover file
  // beside it (albumart); url is the song's path in the music folder.
  std::optional<std::string> fetchCover(const std::string& url, std::chrono::milliseconds timeout,
                                        size_t maxBytes) const override;

  struct Session;

 private:
  // What a session learnt; dropped unless gen is the running session's.
  void publish(uint64_t gen, Track track, bool connected);
  // Ends the running session and starts one for these settings when they turn the source on.
  void restart(const Config& cfg);
  // The stored track with its position carried on to now. Under mu.
  Track trackNow() const;

  boost::asio::io_context& io_;
  mutable std::mutex mu;
  SourceSink* sink_ = nullptr;
  std::shared_ptr<Session> session_;
  uint64_t gen_ = 0;
  std::string server_;
  std::string password_;
  bool connected_ = false;
  Track track_;
  std::chrono::steady_clock::time_point trackAt_;
};

}  // namespace vantro
