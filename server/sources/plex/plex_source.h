#pragma once
// The Plex source: polls the server's playback sessions over HTTP.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "core/source.h"
#include "core/track.h"
#include "sources/plex/plex_settings.h"

namespace vantro {

class PlexSource final : public Source {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Polls run on `work`; each request is limited to `timeout` overall.
  PlexSource(boost::asio::thread_pool& work, std::chrono::milliseconds timeout);
  // As above with the monotonic clock of the position smoothing (for tests).
  PlexSource(boost::asio::thread_pool& work, std::chrono::milliseconds timeout, Clock now);
  ~PlexSource() override;
  PlexSource(const PlexSource&) = delete;
  PlexSource& operator=(const PlexSource&) = delete;

  // Reports one Track through cb: at once when the settings are incomplete or
  // invalid, later from the poll's task, or not at all while a poll is running.
  void Fetch(std::string server, std::string token, std::string player, std::function<void(vantro::Track)> cb);

  // Advances the position of a polled track between two server answers and
  // keeps it from jumping back; drops the smoothing state for a track that is
  // neither playing nor paused or has no ID. Takes the source's lock itself.
  void smoothPosition(Track& track);

  // Source
  std::string_view id() const noexcept override { return "plex"; }
  std::string_view label() const noexcept override { return "Plex"; }
  bool enabled(const Config& cfg) const override;
  void start(const Config& cfg, SourceSink& sink) override;
  void stop() override;
  bool apply(const Config& before, const Config& after) override;
  void refresh(const Config& cfg, SourceSink& sink) override;
  // The stored track's error, else its state.
  std::string status(const Track& stored) const override;
  // The stored track's error, else "connected".
  std::string statusLine(const Track& stored) const override;
  // Adds the token when the cover is on the configured server.
  std::optional<std::string> fetchCover(const std::string& url, std::chrono::milliseconds timeout,
                                        size_t maxBytes) const override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The address of a cover on the server of sessionsURL, from an ArtworkKey's
// text after "plex:" (a path with an optional query). Empty when it cannot be formed.
std::string plexArtworkURL(std::string_view sessionsURL, std::string_view thumb);

// The Track of the session the server should show, from a sessions answer;
// player filters sessions by player name, product, device or platform. Pure.
Track plexParse(std::string_view body, std::string_view player);

}  // namespace vantro
