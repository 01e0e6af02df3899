#pragma once
// The Plex source: polls the server's playback sessions over HTTP.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "track.h"

namespace vantro {

class PlexSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Polls run on `work`; each request is limited to `timeout` overall.
  PlexSource(boost::asio::thread_pool& work, std::chrono::milliseconds timeout);
  // As above with the monotonic clock of the position smoothing (for tests).
  PlexSource(boost::asio::thread_pool& work, std::chrono::milliseconds timeout, Clock now);
  ~PlexSource();
  PlexSource(const PlexSource&) = delete;
  PlexSource& operator=(const PlexSource&) = delete;

  // Reports one Track through cb: at once when the settings are incomplete or
  // invalid, later from the poll's task, or not at all while a poll is running.
  void Fetch(std::string server, std::string token, std::string player, std::function<void(vantro::Track)> cb);

  // Advances the position of a polled track between two server answers and
  // keeps it from jumping back; drops the smoothing state for a track that is
  // neither playing nor paused or has no ID. Takes the source's lock itself.
  void smoothPosition(Track& track);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The sessions address for a configured server text, or an error text.
struct PlexAddress {
  std::string url;    // e.g. "http://192.168.1.20:32400/status/sessions"
  std::string error;  // "invalid Plex server address", or empty
};
PlexAddress plexSessionsURL(std::string_view server);

// Whether two configured server texts name the same server: the same host
// (letter case aside) and the same port, a missing one counting as its
// default (32400 for http, 443 for https). Texts that form no address are
// the same only when equal but for surrounding blanks. The stored token is
// bound to its server by this.
bool samePlexServer(std::string_view a, std::string_view b);

// The address of a cover on the server of sessionsURL, from an ArtworkKey's
// text after "plex:" (a path with an optional query). Empty when it cannot be formed.
std::string plexArtworkURL(std::string_view sessionsURL, std::string_view thumb);

// The Track of the session the server should show, from a sessions answer;
// player filters sessions by player name, product, device or platform. Pure.
Track plexParse(std::string_view body, std::string_view player);

}  // namespace vantro
