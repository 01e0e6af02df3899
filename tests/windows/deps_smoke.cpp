// Exercises every library of the Windows build for real: a JPEG, PNG and WebP
// round trip, a Unicode fold, GoogleTest (with GoogleMock) itself, and the
// header-only Boost and nlohmann/json that the cross compiler sees through the
// prefix's include-host folder.
//
// Built twice by tests/e2e/test_windows_deps: for Windows against the
// prefix of scripts/windows-deps, run under Wine, and natively against
// Debian's libraries. Each encoder test prints a "digest" line of the bytes
// it made; both builds must print the same lines, since a cover picture must
// come out byte for byte alike from either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <spng.h>
#include <utf8proc.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

namespace {

using Bytes = std::vector<unsigned char>;

// FNV-1a: enough to tell two byte streams apart in a log line.
std::string digest(const unsigned char* p, size_t n) {
  std::uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

void print_digest(const char* what, const unsigned char* p, size_t n) {
  std::printf("digest %s %zu %s\n", what, n, digest(p, n).c_str());
}

// A picture with edges, gradients and a translucent area, so that the codecs
// have real work (DCT, chroma subsampling, prediction, alpha) to do.
constexpr int kW = 61, kH = 37;  // odd sizes exercise the partial blocks
Bytes make_rgba() {
  Bytes px(kW * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      unsigned char* p = &px[(y * kW + x) * 4];
      p[0] = static_cast<unsigned char>(x * 255 / (kW - 1));
      p[1] = static_cast<unsigned char>(y * 255 / (kH - 1));
      p[2] = ((x / 8 + y / 8) % 2) ? 200 : 40;
      p[3] = x < kW / 2 ? 255 : static_cast<unsigned char>(x * 4);
    }
  return px;
}
Bytes to_rgb(const Bytes& rgba) {
  Bytes rgb;
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i] + 3);
  return rgb;
}

int max_diff(const Bytes& a, const Bytes& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST(Jpeg, EncodesAndDecodesWithTheJpeg62Api) {
  EXPECT_EQ(JPEG_LIB_VERSION, 62);
  const Bytes rgb = to_rgb(make_rgba());

  jpeg_compress_struct c{};
  jpeg_error_mgr cerr{};
  c.err = jpeg_std_error(&cerr);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&c, &out, &out_size);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[c.next_scanline * kW * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::unique_ptr<unsigned char, void (*)(void*)> jpeg(out, std::free);
  ASSERT_GT(out_size, 100u);
  print_digest("jpeg", out, out_size);

  jpeg_decompress_struct d{};
  jpeg_error_mgr derr{};
  d.err = jpeg_std_error(&derr);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, out, out_size);
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  ASSERT_EQ(d.output_width, static_cast<JDIMENSION>(kW));
  ASSERT_EQ(d.output_height, static_cast<JDIMENSION>(kH));
  Bytes back(kW * kH * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &back[d.output_scanline * kW * 3];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  print_digest("jpeg-decoded", back.data(), back.size());
  // Lossy, but the picture must survive: the checker edges cost the most.
  EXPECT_LT(max_diff(rgb, back), 100);

  // Thumbnails decode scaled, through the reduced inverse DCTs.
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, out, out_size);
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  d.out_color_space = JCS_RGB;
  d.scale_num = 1;
  d.scale_denom = 2;
  jpeg_start_decompress(&d);
  ASSERT_EQ(d.output_width, static_cast<JDIMENSION>((kW + 1) / 2));
  Bytes half(d.output_width * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &half[d.output_scanline * d.output_width * 3];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  print_digest("jpeg-decoded-half", half.data(), half.size());
}

TEST(Png, EncodesAndDecodesAlpha) {
  const Bytes rgba = make_rgba();

  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> enc(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  ASSERT_TRUE(enc);
  spng_set_option(enc.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = kW;
  ihdr.height = kH;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ASSERT_EQ(spng_set_ihdr(enc.get(), &ihdr), 0);
  ASSERT_EQ(spng_encode_image(enc.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  size_t png_size = 0;
  int err = 0;
  std::unique_ptr<void, void (*)(void*)> png(spng_get_png_buffer(enc.get(), &png_size, &err), std::free);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(png);
  print_digest("png", static_cast<unsigned char*>(png.get()), png_size);

  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> dec(spng_ctx_new(0), spng_ctx_free);
  ASSERT_EQ(spng_set_png_buffer(dec.get(), png.get(), png_size), 0);
  spng_ihdr got{};
  ASSERT_EQ(spng_get_ihdr(dec.get(), &got), 0);
  EXPECT_EQ(got.width, static_cast<uint32_t>(kW));
  EXPECT_EQ(got.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  size_t out_size = 0;
  ASSERT_EQ(spng_decoded_image_size(dec.get(), SPNG_FMT_RGBA8, &out_size), 0);
  Bytes back(out_size);
  ASSERT_EQ(spng_decode_image(dec.get(), back.data(), back.size(), SPNG_FMT_RGBA8, 0), 0);
  EXPECT_EQ(back, rgba);  // lossless, alpha included
}

TEST(WebP, EncodesAndDecodesLossyAndLossless) {
  const Bytes rgba = make_rgba();
  const Bytes rgb = to_rgb(rgba);

  uint8_t* lossy = nullptr;
  size_t lossy_size = WebPEncodeRGB(rgb.data(), kW, kH, kW * 3, 80.0f, &lossy);
  ASSERT_GT(lossy_size, 0u);
  std::unique_ptr<uint8_t, void (*)(void*)> lossy_owner(lossy, WebPFree);
  print_digest("webp-lossy", lossy, lossy_size);
  int w = 0, h = 0;
  std::unique_ptr<uint8_t, void (*)(void*)> decoded(WebPDecodeRGB(lossy, lossy_size, &w, &h), WebPFree);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(w, kW);
  ASSERT_EQ(h, kH);
  Bytes back(decoded.get(), decoded.get() + kW * kH * 3);
  print_digest("webp-decoded", back.data(), back.size());
  EXPECT_LT(max_diff(rgb, back), 120);

  uint8_t* lossless = nullptr;
  size_t lossless_size = WebPEncodeLosslessRGBA(rgba.data(), kW, kH, kW * 4, &lossless);
  ASSERT_GT(lossless_size, 0u);
  std::unique_ptr<uint8_t, void (*)(void*)> lossless_owner(lossless, WebPFree);
  print_digest("webp-lossless", lossless, lossless_size);
  std::unique_ptr<uint8_t, void (*)(void*)> exact(WebPDecodeRGBA(lossless, lossless_size, &w, &h), WebPFree);
  ASSERT_TRUE(exact);
  EXPECT_EQ(Bytes(exact.get(), exact.get() + rgba.size()), rgba);
}

std::string fold(const std::string& in, int options) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                                    static_cast<utf8proc_ssize_t>(in.size()), &out,
                                    static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::string("error: ") + utf8proc_errmsg(n);
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return s;
}

TEST(Utf8proc, FoldsWithNfkd) {
  EXPECT_STREQ(utf8proc_version(), "2.8.0");
  struct Case {
    const char* in;
    int options;
    const char* want;
  } cases[] = {
      // compatibility ligature and full-width letters
      {"\xEF\xAC\x81le \xEF\xBC\xA1", UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE, "file A"},
      // the Angstrom sign decomposes to A + combining ring
      {"\xE2\x84\xAB", UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE, "A\xCC\x8A"},
      // a search fold: NFKD, case fold, accents dropped
      {"Beyonc\xC3\xA9 \xC3\x86ON", UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE |
                                        UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK,
       "beyonce \xC3\xA6on"},
      {"\xFF", UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE, "error: Invalid UTF-8 string"},
  };
  for (const Case& c : cases) EXPECT_EQ(fold(c.in, c.options), c.want) << c.in;
  utf8proc_uint8_t* nfkd = utf8proc_NFKD(reinterpret_cast<const utf8proc_uint8_t*>("\xC2\xBD"));
  ASSERT_TRUE(nfkd);
  EXPECT_STREQ(reinterpret_cast<char*>(nfkd), "1\xE2\x81\x84" "2");
  std::free(nfkd);
}

TEST(HeaderOnly, BoostAndJsonWork) {
  // Winsock's address parser on Windows, the C library's elsewhere.
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address("fe80::1%1", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(a.is_v6());
  EXPECT_EQ(boost::asio::ip::make_address("192.168.1.20").to_v4().to_uint(), 0xC0A80114u);
  boost::asio::ip::make_address("300.1.1.1", ec);
  EXPECT_TRUE(ec);

  auto j = nlohmann::json::parse(R"({"title":"Caf\u00e9","n":[1,2.5]})");
  EXPECT_EQ(j["title"].get<std::string>(), "Caf\xC3\xA9");
  EXPECT_EQ(j.dump(), "{\"n\":[1,2.5],\"title\":\"Caf\xC3\xA9\"}");
}

// GoogleTest's own machinery under Windows: assertions from several threads
// are counted under its Win32 lock, and GoogleMock's expectations hold.
struct Sink {
  virtual ~Sink() = default;
  virtual void put(int) = 0;
};
struct MockSink : Sink {
  MOCK_METHOD(void, put, (int), (override));
};

TEST(GoogleTest, MocksAndThreadedAssertions) {
  MockSink sink;
  EXPECT_CALL(sink, put(testing::Ge(0))).Times(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < 1000; ++i) EXPECT_EQ(i % 7, (i + 7) % 7);
      sink.put(t);
    });
  for (auto& th : threads) th.join();
}

}  // namespace
