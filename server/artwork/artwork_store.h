#pragma once
// The cover store: fetches each cover once, normalises it to a JPEG of at most
// 640 x 640 and keeps the newest few in memory.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/thread_pool.hpp>


namespace vantro {

using Image = std::shared_ptr<const std::string>;

// Whoever made a cover reference and knows how to fetch it: a source adds
// its own credentials, so none travel with the reference.
class CoverSource {
 public:
  virtual ~CoverSource() = default;
  // The picture's bytes at url (as the source's track named it), at most
  // maxBytes and within timeout; nothing on any failure. Blocking: runs on
  // the store's pool. The default is a plain GET.
  virtual std::optional<std::string> fetchCover(const std::string& url, std::chrono::milliseconds timeout,
                                                size_t maxBytes) const;
};

class ArtworkStore {
 public:
  // Fetches and decoding run on `work`, a pool of the store's own so that slow
  // cover servers never hold back anything else: at most four downloads of
  // at most 8 MiB each (a longer body is dropped, not decoded) and two
  // decodes at a time, one of them large. At most maxImages pictures are kept.
  ArtworkStore(boost::asio::thread_pool& work, size_t maxImages, std::chrono::milliseconds timeout);
  // As above with the monotonic clock used for the back-off after a failure (for tests).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ArtworkStore(boost::asio::thread_pool& work, size_t maxImages, std::chrono::milliseconds timeout, Clock now);
  ~ArtworkStore();
  ArtworkStore(const ArtworkStore&) = delete;
  ArtworkStore& operator=(const ArtworkStore&) = delete;

  // Makes sure the cover with this key (a track's ArtworkKey) is stored or
  // being fetched from url by from: starts at most one background fetch per
  // id, and none within 30 s of a failed one. While every download is busy
  // the newest wish is served first, and of more than 32 waiting the oldest
  // is dropped (not marked failed). Returns at once; any thread.
  void Want(std::string_view key, std::string url, std::shared_ptr<const CoverSource> from);
  // Runs listener after each picture is stored: the feed names a cover only
  // once it is here, so its arrival changes the feed. Set before the first
  // Want; the listener must not destroy the store. It is not run once the
  // store is destroyed, even by a download still under way.
  void setStoredListener(std::function<void()> listener);
  // "/artwork?id=<id>" when a picture is stored for the key, else "".
  std::string Path(std::string_view key) const;
  // The stored JPEG for an artwork id, or null. Reading does not change the
  // eviction order.
  Image ByID(const std::string& id) const;
  // ByID of the key's artwork id; null for an empty key.
  Image For(std::string_view key) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The artwork id: 64-bit FNV-1a of the key in lower-case hex without leading zeros.
std::string artID(std::string_view key);

// The baseline JPEG (quality 86, at most 640 x 640) made from a JPEG, PNG or
// WebP picture; nothing for anything else, a picture that cannot be decoded,
// and one whose header announces more than 50 megapixels or more memory to
// decode than the decode budget. Any thread.
std::optional<std::string> normalizeImage(std::string_view picture);

// The size a width x height picture is stored at: unchanged when both fit in
// 640, else scaled to fit 640 x 640 with truncating whole-number arithmetic
// (never below 1). Both inputs must be positive.
std::pair<int, int> fitSize(int width, int height) noexcept;

}  // namespace vantro
