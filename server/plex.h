#pragma once
// The Plex source: polls the server's playback sessions over HTTP.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "track.h"

namespace vantro {

class PlexSource {
 public:
  // Polls run on `work`; each request is limited to `timeout` overall.
  PlexSource(boost::asio::thread_pool& work, std::chrono::milliseconds timeout);
  ~PlexSource();
  PlexSource(const PlexSource&) = delete;
  PlexSource& operator=(const PlexSource&) = delete;

  // Reports one Track through cb: at once when the settings are incomplete or
  // invalid, later from the poll's task, or not at all while a poll is running.
  void Fetch(std::string server, std::string token, std::string player, std::function<void(vantro::Track)> cb);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantro
