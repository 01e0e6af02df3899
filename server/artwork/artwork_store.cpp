#include "artwork/artwork_store.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

#include <boost/asio/post.hpp>

#include "artwork/image.h"
#include "platform/http_client.h"
#include "util/hash.h"

namespace vantro {

namespace {

using namespace std::chrono_literals;

// Larger than any cover worth showing (a 3000 x 3000 photograph is a few MB);
// the bodies of all downloads at once stay within a small machine's means.
constexpr size_t kMaxDownload = size_t(8) << 20;
constexpr auto kRetryAfter = 30s;
constexpr int kBox = 640;
constexpr int kQuality = 86;
// A slow cover server holds a download for up to the time limit: a few at
// once keep up with track changes without taking a thread per cover.
constexpr unsigned kMaxDownloads = 4;
// Decoding a large picture takes a core and tens of MB for a moment.
constexpr std::ptrdiff_t kMaxDecodes = 2;
// Covers wanted while every download is busy wait here, newest first; past
// this many the oldest wish is dropped (it was for a track long gone, and
// the next Want asks again).
constexpr size_t kMaxWaiting = 32;

}  // namespace

struct ArtworkStore::Impl {
  boost::asio::thread_pool& work;
  const size_t keep;
  const std::chrono::milliseconds timeout;
  const Clock now;

  mutable std::mutex mu;
  std::unordered_map<std::string, Image> images;
  std::deque<std::string> order;  // ids in images, oldest successful fetch first
  std::set<std::string> loading;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> failedAt;
  struct Job {
    std::string id, url;
    std::shared_ptr<const CoverSource> from;
  };
  std::deque<Job> waiting;  // oldest wish first
  unsigned downloads = 0;   // runners posted to the pool
  // Its own lock, held while the listener runs: a download may end after the
  // store's owner is gone, and the destructor clears the listener under it.
  // The listener takes no lock of the store's.
  std::mutex listenerMu;
  std::function<void()> stored;
  // Decodes under way, under mu. Not a std::counting_semaphore: libstdc++
  // 12's, where the system offers no futex (the Windows build), can miss a
  // wake-up and leave a download asleep for good, and every later cover
  // behind it.
  std::ptrdiff_t decoding = 0;
  std::condition_variable decodeEnded;

  Impl(boost::asio::thread_pool& w, size_t k, std::chrono::milliseconds t, Clock c)
      : work(w), keep(k), timeout(t), now(std::move(c)) {}

  std::optional<std::string> fetch(const Job& job) {
    // One byte over the cap tells a body that was cut short, whatever the
    // source does at its limit: the front of a picture is no picture.
    std::optional<std::string> picture = job.from->fetchCover(job.url, timeout, kMaxDownload + 1);
    if (!picture || picture->size() > kMaxDownload) return std::nullopt;
    {
      std::unique_lock lock(mu);
      decodeEnded.wait(lock, [this] { return decoding < kMaxDecodes; });
      ++decoding;
    }
    struct Release {
      Impl& s;
      ~Release() {
        {
          std::lock_guard lock(s.mu);
          --s.decoding;
        }
        s.decodeEnded.notify_one();
      }
    } release{*this};
    return normalizeImage(*picture);
  }

  // Runs on the pool: takes the newest waiting cover until none waits.
  static void run(const std::shared_ptr<Impl>& self) {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(self->mu);
        if (self->waiting.empty()) {
          --self->downloads;
          return;
        }
        job = std::move(self->waiting.back());
        self->waiting.pop_back();
      }
      std::optional<std::string> result;
      try {
        result = self->fetch(job);
      } catch (const std::exception&) {
        result.reset();  // out of memory while decoding: the picture simply fails
      }
      if (self->finished(job.id, std::move(result))) {
        std::lock_guard lock(self->listenerMu);
        if (self->stored) self->stored();
      }
    }
  }

  // Whether a picture was stored.
  bool finished(const std::string& id, std::optional<std::string> result) {
    std::lock_guard lock(mu);
    loading.erase(id);
    if (!result) {
      failedAt[id] = now();
      return false;
    }
    failedAt.erase(id);
    images[id] = std::make_shared<const std::string>(std::move(*result));
    if (auto it = std::find(order.begin(), order.end(), id); it != order.end()) order.erase(it);
    order.push_back(id);
    while (order.size() > keep) {
      images.erase(order.front());
      order.pop_front();
    }
    return true;
  }

  Image byID(const std::string& id) const {
    std::lock_guard lock(mu);
    auto it = images.find(id);
    return it == images.end() ? nullptr : it->second;
  }
};

ArtworkStore::ArtworkStore(boost::asio::thread_pool& work, size_t maxImages, std::chrono::milliseconds timeout)
    : ArtworkStore(work, maxImages, timeout, [] { return std::chrono::steady_clock::now(); }) {}

ArtworkStore::ArtworkStore(boost::asio::thread_pool& work, size_t maxImages, std::chrono::milliseconds timeout,
                           Clock now)
    : impl_(std::make_shared<Impl>(work, maxImages, timeout, std::move(now))) {}

ArtworkStore::~ArtworkStore() {
  std::lock_guard lock(impl_->listenerMu);
  impl_->stored = nullptr;
}

void ArtworkStore::setStoredListener(std::function<void()> listener) {
  std::lock_guard lock(impl_->listenerMu);
  impl_->stored = std::move(listener);
}

std::optional<std::string> CoverSource::fetchCover(const std::string& url, std::chrono::milliseconds timeout,
                                                   size_t maxBytes) const {
  HttpGetResult r = httpGet(url, {}, timeout, maxBytes);
  if (!r.error.empty() || r.status != 200 || r.truncated) return std::nullopt;
  return std::move(r.body);
}

void ArtworkStore::Want(std::string_view key, std::string url, std::shared_ptr<const CoverSource> from) {
  if (key.empty() || url.empty() || !from) return;
  std::string id = artID(key);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->images.count(id) || impl_->loading.count(id)) return;
    if (auto f = impl_->failedAt.find(id); f != impl_->failedAt.end() && impl_->now() - f->second < kRetryAfter) return;
    impl_->loading.insert(id);
    impl_->waiting.push_back({std::move(id), std::move(url), std::move(from)});
    if (impl_->waiting.size() > kMaxWaiting) {
      impl_->loading.erase(impl_->waiting.front().id);
      impl_->waiting.pop_front();
    }
    if (impl_->downloads >= kMaxDownloads) return;
    ++impl_->downloads;
  }
  // The runner owns what it needs, so it may outlive the store's owner.
  boost::asio::post(impl_->work, [self = impl_] { Impl::run(self); });
}

std::string ArtworkStore::Path(std::string_view key) const {
  if (key.empty()) return {};
  std::string id = artID(key);
  std::lock_guard lock(impl_->mu);
  return impl_->images.count(id) ? "/artwork?id=" + id : std::string();
}

Image ArtworkStore::ByID(const std::string& id) const { return impl_->byID(id); }

Image ArtworkStore::For(std::string_view key) const {
  if (key.empty()) return nullptr;
  return impl_->byID(artID(key));
}

std::string artID(std::string_view key) {
  const uint64_t h = fnv1a(key);
  char buf[17];
  auto res = std::to_chars(buf, buf + sizeof buf, h, 16);
  return std::string(buf, res.ptr);
}

std::pair<int, int> fitSize(int width, int height) noexcept {
  if (width <= kBox && height <= kBox) return {width, height};
  const int64_t w = width, h = height;
  if (h < w) return {kBox, static_cast<int>(std::max<int64_t>(1, h * kBox / w))};
  return {static_cast<int>(std::max<int64_t>(1, w * kBox / h)), kBox};
}

std::optional<std::string> normalizeImage(std::string_view picture) {
  try {
    Pixels px;
    if (!decodeFitted(picture, fitSize, px).empty() || px.width <= 0 || px.height <= 0) return std::nullopt;
    std::string out;
    if (!encodeJPEG(px, kQuality, out).empty()) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace vantro
