/*
 * Exercises cover artwork from raw picture bytes to stored pictures. The first tests call the id,
 * size, decoding and resampling functions directly on pictures made in memory, so every expected
 * size and colour is known in advance. The store tests run a local HTTP server that makes a cover
 * from the number in the requested path; a want posts the download to a thread pool, and the test
 * must wait for it before looking at the store. One fixture uses a single pool thread and a clock
 * moved by hand, the other holds its answers back so that downloads pile up.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "artwork/artwork_store.h"
#include "artwork/image.h"
#include "core/track.h"
#include "platform/http_client.h"
#include "support/http_fixture.h"
#include "support/pictures.h"

namespace vantro {
namespace {

using namespace std::chrono_literals;

// A source that sends its credentials with every cover request, as Plex does.
struct TokenSource : CoverSource {
  // Returns the body only for a status of 200 with no transport error. Everything else becomes
  // nullopt, which is how a 404 or 500 reaches the store as a failed cover and starts its
  // back-off.
  std::optional<std::string> fetchCover(const std::string& url, std::chrono::milliseconds timeout,
                                        size_t maxBytes) const override {
    HttpGetResult r = httpGet(url, {{"X-Plex-Token", "T"}, {"Accept", "image/*"}}, timeout, maxBytes);
    if (!r.error.empty() || r.status != 200) return std::nullopt;
    return std::move(r.body);
  }
};

// What the App asks of the store for a track: only a playing or paused one's cover.
void want(ArtworkStore& store, const Track& t, std::shared_ptr<const CoverSource> from) {
  // Only the state is checked here. A playing track with an empty key or URL still gets through,
  // so the store itself has to turn those down.
  if (t.active()) store.Want(t.ArtworkKey, t.ArtworkURL, std::move(from));
}

// ---- picture makers ---------------------------------------------------------

// Straight (not premultiplied) RGBA, filled by f(x, y).
std::vector<uint8_t> rgba(int w, int h, const std::function<std::array<uint8_t, 4>(int, int)>& f) {
  // The cast comes before the multiplication, so the product is computed in size_t and not in int.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto c = f(x, y);
      // Rows lie one after another with four bytes a pixel: in a picture 10 wide, pixel (2, 1)
      // starts at byte (1 * 10 + 2) * 4 = 48.
      std::copy(c.begin(), c.end(), px.begin() + (static_cast<size_t>(y) * w + x) * 4);
    }
  return px;
}

// Opaque colours that vary in both directions. The casts wrap at 256, so red at x = 37 is 259 -
// 256 = 3.
std::array<uint8_t, 4> gradient(int x, int y) {
  return {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 3), static_cast<uint8_t>((x + y) * 5), 255};
}

// The encoder returns an error text, empty on success. EXPECT is used because the ASSERT macros
// cannot stand in a function that returns a value.
std::string makeJPEG(int w, int h, std::array<uint8_t, 4> colour = {200, 40, 40, 255}) {
  Pixels p;
  p.width = w;
  p.height = h;
  p.data = rgba(w, h, [&](int, int) { return colour; });
  std::string out;
  EXPECT_EQ(encodeJPEG(p, 90, out), "");
  return out;
}

std::string makePNG(int w, int h, const std::vector<uint8_t>& px) {
  std::string out = pictures::encodePNG(w, h, px);
  EXPECT_FALSE(out.empty());
  return out;
}

// The picture must come out in the lossy "VP8 " form, as RefusesWhatItCannotUse overwrites its
// frame header at a fixed offset.
std::string makeWebP(int w, int h, const std::vector<uint8_t>& px) { return pictures::encodeWebP(w, h, px, 90); }

Pixels decoded(const std::string& jpeg) {
  Pixels p;
  EXPECT_EQ(decodePicture(jpeg, p), "");
  return p;
}

// Points at the four RGBA bytes inside p.data, so p must outlive the pointer. The coordinates are
// not checked and must lie inside the picture.
const uint8_t* at(const Pixels& p, int x, int y) { return &p.data[(static_cast<size_t>(y) * p.width + x) * 4]; }

// The markers of a JPEG up to the start of the scan, with their payloads.
std::vector<std::pair<uint8_t, std::string>> markers(const std::string& j) {
  std::vector<std::pair<uint8_t, std::string>> out;
  // Skips the two-byte start-of-image marker, which has no length field.
  size_t i = 2;
  while (i + 4 <= j.size() && uint8_t(j[i]) == 0xFF) {
    uint8_t m = uint8_t(j[i + 1]);
    // The big-endian length counts its own two bytes but not the two of the marker. A length of 67
    // therefore means 65 bytes of payload, with the next marker 69 bytes further on.
    size_t len = (uint8_t(j[i + 2]) << 8) | uint8_t(j[i + 3]);
    out.emplace_back(m, j.substr(i + 4, len - 2));
    // The compressed data after the scan header carries no length, so the walk cannot go on from
    // there.
    if (m == 0xDA) break;
    i += 2 + len;
  }
  return out;
}

// ---- ids and sizes ----------------------------------------------------------

TEST(ArtID, IsFNV1aInShortHex) {
  EXPECT_EQ(artID("abc"), "e71fa2190541574b");
  // With no bytes to hash, the result is the 64-bit FNV offset basis itself.
  EXPECT_EQ(artID(""), "cbf29ce484222325");
  EXPECT_EQ(artID("plex:/k12900"), "1c786cc4ba9192");  // leading zeros dropped
  EXPECT_NE(artID("plex:/a"), artID("roon:/a"));         // the prefix is hashed too
}

// The longer side becomes 640 and the other follows in proportion: 641x640 gives 640 * 640 / 641 =
// 639. A side that would vanish stays at 1, as in 3000x2, where 2 * 640 / 3000 is below 1. Smaller
// pictures are not enlarged. In the 50000000 case a product with 640 no longer fits in 32 bits.
TEST(FitSize, FitsInto640) {
  const struct {
    int w, h, ww, wh;
  } cases[] = {
      {1200, 1200, 640, 640}, {1000, 500, 640, 320}, {500, 1000, 320, 640}, {641, 640, 640, 639},
      {640, 641, 639, 640},   {3000, 2, 640, 1},     {2, 3000, 1, 640},     {300, 300, 300, 300},
      {640, 640, 640, 640},   {1, 1, 1, 1},          {50000000, 1, 640, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitSize(c.w, c.h), std::make_pair(c.ww, c.wh)) << c.w << "x" << c.h;
  }
}

// ---- normalising ------------------------------------------------------------

TEST(NormalizeImage, StoresEveryFormatAtTheFittedSize) {
  const struct {
    const char* name;
    std::string picture;
    int w, h;
  } cases[] = {
      {"jpeg 1200x1200", makeJPEG(1200, 1200), 640, 640},
      {"jpeg 1000x500", makeJPEG(1000, 500), 640, 320},
      {"jpeg 500x1000", makeJPEG(500, 1000), 320, 640},
      {"jpeg 641x640", makeJPEG(641, 640), 640, 639},
      {"jpeg 3000x2", makeJPEG(3000, 2), 640, 1},
      {"jpeg 300x300 re-encoded", makeJPEG(300, 300), 300, 300},
      {"png 1000x500", makePNG(1000, 500, rgba(1000, 500, gradient)), 640, 320},
      {"webp 700x700", makeWebP(700, 700, rgba(700, 700, gradient)), 640, 640},
      {"webp 20x10", makeWebP(20, 10, rgba(20, 10, gradient)), 20, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = normalizeImage(c.picture);
    // ASSERT leaves the whole test, so an empty result is never dereferenced below.
    ASSERT_TRUE(out);
    Pixels p = decoded(*out);
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.height, c.h);
  }
}

TEST(NormalizeImage, WritesBaselineJPEGAtQuality86) {
  auto out = normalizeImage(makePNG(800, 600, rgba(800, 600, gradient)));
  ASSERT_TRUE(out);
  // libjpeg's standard luminance table, which quality 86 scales by 28 %.
  const int base[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  std::vector<int> want;
  // libjpeg's scaling for qualities from 50 up: 200 - 2 * 86 = 28 percent, rounded and kept within
  // 1 to 255. An entry of 10 becomes (280 + 50) / 100 = 3, and 121 becomes 34.
  for (int b : base) want.push_back(std::clamp((b * 28 + 50) / 100, 1, 255));
  // A JPEG stores its table in zigzag order while base is written row by row. Sorting both sides
  // compares the values without undoing the zigzag.
  std::sort(want.begin(), want.end());

  bool sof0 = false, progressive = false, luminance = false;
  for (const auto& [m, payload] : markers(*out)) {
    if (m == 0xC0) sof0 = true;
    // Despite its name the flag covers the extended sequential and lossless frame types too, so
    // anything but baseline fails.
    if (m == 0xC2 || m == 0xC1 || m == 0xC3) progressive = true;
    // One segment may hold several tables, each with a byte for precision and table number
    // followed by 64 entries, hence steps of 65. The test on m keeps the loop from running for
    // other markers.
    for (size_t i = 0; m == 0xDB && i + 65 <= payload.size(); i += 65) {
      if (payload[i] != 0) continue;  // table 0, 8-bit
      std::vector<int> got;
      for (int k = 1; k <= 64; ++k) got.push_back(uint8_t(payload[i + k]));
      // Has to come before the sort: the DC entry is first in zigzag order as well, but sorting
      // moves it.
      EXPECT_EQ(got[0], 4);  // DC: 16 * 28 % rounded
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
      luminance = true;
    }
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(progressive);
  // Proves that a luminance table was found, as the comparison in the loop would otherwise pass by
  // never running.
  EXPECT_TRUE(luminance);
}

TEST(NormalizeImage, TransparentAreasComeOutBlack) {
  // White but fully transparent corners around an opaque red disc; half-transparent ring.
  auto picture = [](int n) {
    return rgba(n, n, [n](int x, int y) -> std::array<uint8_t, 4> {
      // The distance from the centre is divided by n, so disc and ring cover the same share of the
      // picture at both sizes.
      const double dx = x - n / 2.0, dy = y - n / 2.0, r = std::sqrt(dx * dx + dy * dy) / n;
      if (r < 0.3) return {255, 0, 0, 255};
      if (r < 0.4) return {255, 0, 0, 128};
      // White under zero alpha: a conversion that merely dropped the alpha channel would show
      // white corners here.
      return {255, 255, 255, 0};
    });
  };
  for (int n : {200, 1000}) {  // kept as it is, and resampled
    SCOPED_TRACE(n);
    for (const std::string& file : {makePNG(n, n, picture(n)), makeWebP(n, n, picture(n))}) {
      auto out = normalizeImage(file);
      ASSERT_TRUE(out);
      Pixels p = decoded(*out);
      const int m = p.width;
      // The four corners and a point a tenth of the way in. That last one is about 0.57 of the
      // width from the centre, beyond the ring's 0.4. The limit of 10 instead of 0 leaves room for
      // JPEG loss.
      for (auto [x, y] : {std::pair{0, 0}, {m - 1, 0}, {0, m - 1}, {m - 1, m - 1}, {m / 10, m / 10}}) {
        for (int c = 0; c < 3; ++c) EXPECT_LE(at(p, x, y)[c], 10) << x << "," << y;
      }
      const uint8_t* centre = at(p, m / 2, m / 2);
      EXPECT_GE(centre[0], 230);
      EXPECT_LE(centre[1], 25);
      // The middle of the ring, which runs from 0.3 to 0.4: at a width of 200 this is x = 100 + 70
      // = 170.
      const uint8_t* ring = at(p, m / 2 + static_cast<int>(m * 0.35), m / 2);
      EXPECT_NEAR(ring[0], 128, 20);  // half-covered red over black
      EXPECT_LE(ring[1], 25);
    }
  }
}

TEST(NormalizeImage, ResamplesWithoutShiftOrOvershootTrouble) {
  // A sharp vertical edge keeps its place when halved, and flat areas stay flat.
  auto px = rgba(1280, 100, [](int x, int) -> std::array<uint8_t, 4> {
    return x < 640 ? std::array<uint8_t, 4>{0, 0, 0, 255} : std::array<uint8_t, 4>{255, 255, 255, 255};
  });
  Pixels src;
  ASSERT_EQ(decodePicture(makePNG(1280, 100, px), src), "");
  Pixels half = resampleCatmullRom(src, 640, 50);
  EXPECT_EQ(at(half, 0, 25)[0], 0);
  EXPECT_EQ(at(half, 639, 25)[0], 255);
  // The edge at 640 lands between pixels 319 and 320. The centres of 316 and 323 are 3.5 pixels
  // away from it, beyond the two pixels a Catmull-Rom kernel reaches, so both must keep their
  // exact values.
  EXPECT_EQ(at(half, 316, 25)[0], 0);
  EXPECT_EQ(at(half, 323, 25)[0], 255);
  // The two pixels touching the edge may blend, but each must stay on its own side of the middle;
  // a shift of one pixel would break this.
  EXPECT_LT(at(half, 319, 25)[0], 128);
  EXPECT_GT(at(half, 320, 25)[0], 128);
  // The source does not change from row to row, so the first and last rows must match even though
  // the kernel runs past the border there.
  for (int x = 0; x < 640; ++x) EXPECT_EQ(at(half, x, 0)[0], at(half, x, 49)[0]);
}

// Overwrites bytes in a copy and leaves the caller's string alone. It never lengthens the string,
// so the bytes must fit between at and the end.
std::string patched(std::string s, size_t at, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) s[at++] = static_cast<char>(b);
  return s;
}

uint32_t crc32(const std::string& s, size_t from, size_t len) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < from + len; ++i) {
    c ^= uint8_t(s[i]);
    // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

TEST(NormalizeImage, RefusesWhatItCannotUse) {
  const std::string jpeg = makeJPEG(64, 64), png = makePNG(64, 64, rgba(64, 64, gradient)),
                    webp = makeWebP(64, 64, rgba(64, 64, gradient));
  // A PNG whose header claims 10000 x 6000 (60 megapixels), with a valid checksum.
  std::string bigPNG = patched(png, 16, {0, 0, 0x27, 0x10, 0, 0, 0x17, 0x70});
  // The checksum covers the chunk type and the 13 header bytes, 4 + 13 = 17 from offset 12, and is
  // stored right after them at 29. Were it left stale, the picture could be refused for its
  // checksum and the size limit would go untested.
  const uint32_t crc = crc32(bigPNG, 12, 17);
  bigPNG = patched(bigPNG, 29, {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  // A JPEG whose frame header claims 65000 x 1000.
  std::string bigJPEG = jpeg;
  for (const auto& [m, payload] : markers(jpeg)) {
    if (m == 0xC0) {
      size_t sof = jpeg.find(payload);
      // The payload begins with the sample precision, so the height follows at offset 1 and the
      // width after it: 0x03E8 = 1000 and 0xFDE8 = 65000.
      bigJPEG = patched(jpeg, sof + 1, {0x03, 0xE8, 0xFD, 0xE8});
    }
  }
  // A lossy WebP whose frame header claims 16000 x 16000.
  ASSERT_EQ(webp.substr(12, 4), "VP8 ");
  // Width and height follow the frame tag and start code, low byte first: 0x80, 0x3E is 0x3E80 =
  // 16000. The offset 26 holds only when the "VP8 " chunk comes first, which the line above makes
  // sure of.
  std::string bigWebP = patched(webp, 26, {0x80, 0x3E, 0x80, 0x3E});

  // The GIF is built with an explicit length because it contains zero bytes, at which a plain C
  // string would end.
  const struct {
    const char* name;
    std::string bytes;
    const char* error;  // of decodePicture; nullptr: any
  } cases[] = {
      {"GIF", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13), "not a JPEG, PNG or WebP picture"},
      {"HTML", "<!DOCTYPE html><html><body>Not found</body></html>", "not a JPEG, PNG or WebP picture"},
      {"empty", "", "not a JPEG, PNG or WebP picture"},
      {"JPEG cut in half", jpeg.substr(0, jpeg.size() / 2), nullptr},
      {"JPEG header only", jpeg.substr(0, 3), nullptr},
      {"PNG cut in half", png.substr(0, png.size() / 2), nullptr},
      {"PNG with a broken checksum", patched(png, 45, {0x55}), nullptr},
      {"WebP cut in half", webp.substr(0, webp.size() / 2), nullptr},
      {"PNG of 60 megapixels", bigPNG, "picture too large"},
      {"JPEG of 65 megapixels", bigJPEG, "picture too large"},
      {"WebP of 256 megapixels", bigWebP, "picture too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(normalizeImage(c.bytes));
    Pixels p;
    // normalizeImage only says that it failed; decoding again gives the reason, so a case cannot
    // pass for the wrong one where a text is given.
    std::string err = decodePicture(c.bytes, p);
    EXPECT_NE(err, "");
    if (c.error) {
      EXPECT_EQ(err, c.error);
    }
  }
  // The sound originals are accepted, so the cases above fail for their flaw.
  for (const std::string* s : {&jpeg, &png, &webp}) EXPECT_TRUE(normalizeImage(*s));
}

// ---- the store --------------------------------------------------------------

// Waits until every task posted to a one-thread pool before now has run.
void drain(boost::asio::thread_pool& pool) {
  // Works by queueing a marker behind the earlier tasks, which needs the pool's single thread:
  // with more, the marker could finish while a download still runs.
  std::promise<void> done;
  boost::asio::post(pool, [&] { done.set_value(); });
  done.get_future().wait();
}

// Member order matters: the server's handler reads the atomics and the store uses the pool and the
// clock, so each is declared after what it needs and destroyed before it.
struct StoreFixture : ::testing::Test {
  std::atomic<int> status{200};
  std::atomic<bool> gif{false};
  std::atomic<int> delayMs{0};
  testhttp::Server server{[this](const testhttp::Request& r) {
    testhttp::Response out;
    out.status = status;
    out.contentType = "image/jpeg";
    out.delay = std::chrono::milliseconds(delayMs.load());
    // Each cover has a colour of its own, from the number in its path.
    const int n = std::atoi(r.target.c_str() + r.target.rfind('/') + 1);
    // Cover 3 is 43 pixels wide, so a test can tell from the width which cover it got. The GIF is
    // still sent as image/jpeg, so it must be recognised by its bytes.
    out.body = gif ? std::string("GIF89a....") : makeJPEG(40 + n, 30, {uint8_t(n * 10), 0, 0, 255});
    return out;
  }};
  boost::asio::thread_pool pool{1};
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The store reads the time from now, so tests pass through a back-off by adding to it. They do
  // so only after drain, when no download is running.
  ArtworkStore store{pool, 16, 8s, [this] { return now; }};

  Track track(int n, std::string state = "playing") {
    Track t = newTrack("plex");
    t.State = std::move(state);
    t.ArtworkKey = "plex:/cover/" + std::to_string(n);
    t.ArtworkURL = server.base() + "/cover/" + std::to_string(n);
    return t;
  }
  // Once this returns, the wanted download has succeeded or failed, so the request count and the
  // store can be checked without polling.
  void fetched(const Track& t) {
    want(store, t, source);
    drain(pool);
  }
  std::shared_ptr<const CoverSource> source = std::make_shared<TokenSource>();
};

TEST_F(StoreFixture, FetchesOnlyForPlayingOrPausedTracks) {
  // The first two are stopped by want, the other two by the store for their missing URL or key.
  Track stopped = track(1, "stopped"), gone = track(1, "not_running"), noURL = track(1), noKey = track(1);
  noURL.ArtworkURL.clear();
  noKey.ArtworkKey.clear();
  for (const Track* t : {&stopped, &gone, &noURL, &noKey}) fetched(*t);
  EXPECT_EQ(server.count(), 0u);

  fetched(track(1, "paused"));
  ASSERT_EQ(server.count(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.target, "/cover/1");
  EXPECT_EQ(req.headers["x-plex-token"], "T");
  EXPECT_EQ(req.headers["accept"], "image/*");

  const Track t = track(1);
  const std::string id = artID(t.ArtworkKey);
  EXPECT_EQ(store.Path(t.ArtworkKey), "/artwork?id=" + id);
  Image img = store.ByID(id);
  ASSERT_TRUE(img);
  EXPECT_EQ(store.For(t.ArtworkKey), img);
  Pixels p = decoded(*img);
  EXPECT_EQ(p.width, 41);
  EXPECT_EQ(store.Path(noKey.ArtworkKey), "");
  EXPECT_EQ(store.For(noKey.ArtworkKey), nullptr);
  EXPECT_EQ(store.ByID(""), nullptr);

  // A stored picture is not fetched again.
  fetched(t);
  EXPECT_EQ(server.count(), 1u);
}

TEST_F(StoreFixture, OneFetchPerIdAtATime) {
  // Keeps the first download busy while the next two wants arrive. A second fetch queued by
  // mistake would still run before drain returns and be counted.
  delayMs = 300;
  want(store, track(2), source);
  want(store, track(2), source);
  want(store, track(2, "paused"), source);
  drain(pool);
  EXPECT_EQ(server.count(), 1u);
  EXPECT_TRUE(store.For(track(2).ArtworkKey));
}

TEST_F(StoreFixture, BacksOffAfterAFailure) {
  const struct {
    const char* name;
    std::function<void()> breakIt;
  } failures[] = {
      {"status 404", [this] { status = 404; }},
      {"status 500", [this] { status = 500; }},
      {"a GIF", [this] { gif = true; }},
  };
  // Each case takes a new cover number, 11 to 13, so the failure recorded for one cannot hold back
  // the next.
  int n = 10;
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    status = 200;
    gif = false;
    f.breakIt();
    const Track t = track(++n);
    const size_t before = server.count();
    fetched(t);
    EXPECT_EQ(server.count(), before + 1);
    EXPECT_EQ(store.Path(t.ArtworkKey), "");
    EXPECT_FALSE(store.For(t.ArtworkKey));

    now += 10s;
    fetched(t);
    EXPECT_EQ(server.count(), before + 1);  // still backing off
    now += 19900ms;
    fetched(t);
    EXPECT_EQ(server.count(), before + 1);  // 29.9 s
    now += 1100ms;
    status = 200;
    gif = false;
    fetched(t);
    EXPECT_EQ(server.count(), before + 2);  // 31 s: fetched again
    EXPECT_NE(store.Path(t.ArtworkKey), "");
    // Success clears the failure: a later eviction and want fetches at once.
  }
}

TEST_F(StoreFixture, UnreachableAddressFailsQuietly) {
  Track t = track(3);
  t.ArtworkURL = "http://127.0.0.1:1/cover/3";
  fetched(t);
  EXPECT_EQ(store.Path(t.ArtworkKey), "");
  t.ArtworkURL = "not an address";
  // A new key is needed because the first is now backing off and its address would not be tried at
  // all.
  t.ArtworkKey = "plex:/other";
  fetched(t);
  EXPECT_EQ(store.Path(t.ArtworkKey), "");
}

TEST_F(StoreFixture, KeepsTheSixteenNewest) {
  // Reads cover 1 after each fetch to show that age decides and not use: it must be there through
  // the 16th and may go at the 17th.
  for (int i = 1; i <= 17; ++i) {
    fetched(track(i));
    // Reading the first one does not save it from eviction.
    EXPECT_TRUE(store.ByID(artID(track(1).ArtworkKey)) || i == 17);
  }
  EXPECT_EQ(server.count(), 17u);
  EXPECT_FALSE(store.ByID(artID(track(1).ArtworkKey)));
  EXPECT_EQ(store.Path(track(1).ArtworkKey), "");
  for (int i = 2; i <= 17; ++i) {
    Image img = store.For(track(i).ArtworkKey);
    ASSERT_TRUE(img) << i;
    EXPECT_EQ(decoded(*img).width, 40 + i);  // each id keeps its own picture
  }
  // The evicted one is fetched anew when asked for, which evicts the next oldest.
  fetched(track(1));
  // The clock has not moved, so eviction leaves no back-off behind. The order was 2 to 17, which
  // makes cover 2 the one to go and leaves 3.
  EXPECT_EQ(server.count(), 18u);
  EXPECT_TRUE(store.For(track(1).ArtworkKey));
  EXPECT_FALSE(store.For(track(2).ArtworkKey));
  EXPECT_TRUE(store.For(track(3).ArtworkKey));
}

// Cover servers that answer only when the test lets them: a flood of covers
// wanted while the first downloads hang.
struct HangingCovers : ::testing::Test {
  // Guards open, inFlight and most, which the handlers and the test thread share.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int inFlight = 0, most = 0;
  testhttp::Server server{[this](const testhttp::Request& r) {
    {
      std::unique_lock lock(m);
      most = std::max(most, ++inFlight);
      // The predicate lets requests that arrive after release pass straight through, without
      // needing another notification.
      cv.wait(lock, [this] { return open; });
      --inFlight;
    }
    testhttp::Response out;
    out.contentType = "image/jpeg";
    out.body = makeJPEG(40 + std::atoi(r.target.c_str() + r.target.rfind('/') + 1), 30, {200, 0, 0, 255});
    return out;
  }};
  boost::asio::thread_pool pool{12};  // more threads than the store may take
  // Room for 64 covers, so none of those wanted here is lost to eviction and a missing one can
  // only be a dropped wish.
  ArtworkStore store{pool, 64, 8s};
  std::shared_ptr<const CoverSource> source = std::make_shared<CoverSource>();

  // Runs even after a failed ASSERT, which would otherwise leave handlers waiting while the
  // fixture is being destroyed.
  void TearDown() override { release(); }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  Track track(int n) {
    Track t = newTrack("plex");
    t.State = "playing";
    t.ArtworkKey = "plex:/cover/" + std::to_string(n);
    t.ArtworkURL = server.base() + "/cover/" + std::to_string(n);
    return t;
  }
  static bool waitFor(const std::function<bool()>& pred) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, in case the condition came true during the final sleep.
    return pred();
  }
};

TEST_F(HangingCovers, FewDownloadsAtOnceNewestFirstOldestWishesDropped) {
  for (int n = 1; n <= 4; ++n) want(store, track(n), source);
  // All four must be hanging before the flood starts, so that covers 5 to 40 have to queue.
  ASSERT_TRUE(waitFor([&] { return server.count() >= 4; }));
  for (int n = 5; n <= 40; ++n) want(store, track(n), source);
  // Give any further download time to start; none may.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.count(), 4u);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(most, 4);
  }

  // 36 were waiting, 32 are kept: the wishes for covers 5 to 8 are gone.
  release();
  // The total is 4 started plus 32 kept. Cover 9 is the oldest wish kept and, with the newest
  // served first, the last to be fetched.
  ASSERT_TRUE(waitFor([&] { return server.count() >= 36 && store.For(track(9).ArtworkKey); }))
      << server.count() << " asked, cover 9 " << (store.For(track(9).ArtworkKey) ? "stored" : "missing");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 36u);
  // Covers 40 to 37 are due next, but parallel requests can reach the server out of order, so
  // anything from 33 up is accepted.
  for (size_t i = 4; i < 8; ++i) {  // the newest wishes come next
    const int n = std::atoi(reqs[i].target.c_str() + reqs[i].target.rfind('/') + 1);
    EXPECT_GE(n, 33) << reqs[i].target;
  }
  for (const auto& r : reqs) {
    for (int dropped = 5; dropped <= 8; ++dropped) EXPECT_NE(r.target, "/cover/" + std::to_string(dropped));
  }
  for (int n : {1, 4, 9, 40}) EXPECT_TRUE(store.For(track(n).ArtworkKey)) << n;
  // A dropped wish is no failure: the next Want fetches at once.
  EXPECT_FALSE(store.For(track(5).ArtworkKey));
  want(store, track(5), source);
  EXPECT_TRUE(waitFor([&] { return store.For(track(5).ArtworkKey) != nullptr; }));
}

}  // namespace
}  // namespace vantro
