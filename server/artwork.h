#pragma once
// The cover store: fetches each cover once, normalises it to a JPEG of at most
// 640 x 640 and keeps the newest few in memory.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "track.h"

namespace vantro {

using Image = std::shared_ptr<const std::string>;

class ArtworkStore {
 public:
  // Fetches and decoding run on `work`; at most maxImages pictures are kept.
  ArtworkStore(boost::asio::thread_pool& work, size_t maxImages, std::chrono::milliseconds timeout);
  ~ArtworkStore();
  ArtworkStore(const ArtworkStore&) = delete;
  ArtworkStore& operator=(const ArtworkStore&) = delete;

  // Makes sure the track's cover is (being) fetched. Returns at once.
  void Want(const Track& track);
  // "/artwork?id=<id>" when a picture is stored for the track, else "".
  std::string Path(const Track& track) const;
  Image ByID(const std::string& id) const;
  Image For(const Track& track) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The artwork id: 64-bit FNV-1a of the key in lower-case hex without leading zeros.
std::string artID(std::string_view key);

// The baseline JPEG (quality 86, at most 640 x 640) made from a JPEG, PNG or
// WebP picture; nothing for anything else or a picture that cannot be decoded.
std::optional<std::string> normalizeImage(std::string_view picture);

}  // namespace vantro
