// Pictures whose files are small and whose decoding is not: each is refused
// from its header, before the decoder takes the memory, unless it can be
// decoded at a size that fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "artwork/artwork_store.h"
#include "artwork/image.h"
#include "support/pictures.h"

namespace vantro {
namespace {

// A lossless WebP of one colour: with every code holding a single symbol,
// its pixels take no bits, so a few dozen bytes can claim any size.
std::string oneColourWebP(int w, int h) {
  std::vector<uint8_t> bits;
  size_t at = 0;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i, ++at) {
      if (at / 8 >= bits.size()) bits.push_back(0);
      if ((v >> i) & 1) bits[at / 8] |= static_cast<uint8_t>(1u << (at % 8));
    }
  };
  put(0x2F, 8);
  put(static_cast<uint32_t>(w - 1), 14);
  put(static_cast<uint32_t>(h - 1), 14);
  put(0, 4);  // no alpha, version 0
  put(0, 3);  // no transform, no colour cache, one group of codes
  for (uint32_t symbol : {80u, 40u, 120u, 255u, 0u}) {
    put(1, 1);  // simple code
    put(0, 1);  // one symbol
    put(1, 1);  // of 8 bits
    put(symbol, 8);
  }
  auto le32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string chunk = "VP8L";
  le32(chunk, static_cast<uint32_t>(bits.size()));
  chunk.append(bits.begin(), bits.end());
  if (bits.size() % 2) chunk.push_back('\0');
  std::string out = "RIFF";
  le32(out, static_cast<uint32_t>(4 + chunk.size()));
  return out + "WEBP" + chunk;
}

// A progressive JPEG of w x h (drawn small and its frame header rewritten
// when claimW/claimH are given).
std::string progressiveJPEG(int w, int h, int claimW = 0, int claimH = 0) {
  // The program itself writes baseline only.
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;  // 4:4:4
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3, 128);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  if (claimW) {
    const size_t sof = out.find("\xFF\xC2");
    EXPECT_NE(sof, std::string::npos);
    out[sof + 5] = static_cast<char>(claimH >> 8);
    out[sof + 6] = static_cast<char>(claimH & 0xFF);
    out[sof + 7] = static_cast<char>(claimW >> 8);
    out[sof + 8] = static_cast<char>(claimW & 0xFF);
  }
  return out;
}

TEST(DecodeBudget, RefusesWhatWouldCostMoreThanTheBudget) {
  const struct {
    const char* name;
    std::string bytes;
    bool fits;  // decodes within the budget
  } cases[] = {
      {"lossless WebP, 7000 x 7000 in 34 bytes", oneColourWebP(7000, 7000), false},
      {"lossless WebP, 2400 x 2400 (pixels and the codec's copy: 44 MiB)", oneColourWebP(2400, 2400), false},
      {"lossless WebP, 2000 x 2000", oneColourWebP(2000, 2000), true},
      {"progressive JPEG claiming 7000 x 7000", progressiveJPEG(64, 64, 7000, 7000), false},
      {"progressive JPEG, 1000 x 1000", progressiveJPEG(1000, 1000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pixels p;
    const std::string err = decodePicture(c.bytes, p);
    if (c.fits) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(normalizeImage(c.bytes));
    } else {
      EXPECT_EQ(err, "picture too large");
      EXPECT_EQ(p.data.size(), 0u);
      EXPECT_FALSE(normalizeImage(c.bytes));
    }
  }
}

TEST(DecodeBudget, PNGOverTheBudgetIsRefusedFromItsHeader) {
  // 3500 x 3000 RGBA is 40.05 MiB decoded, under the pixel limit; drawn at
  // 1 x 1 and its header rewritten, so nothing of that size is ever made.
  std::string png = pictures::encodePNG(1, 1, {1, 2, 3, 255});
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  const uint8_t dims[8] = {0, 0, 0x0D, 0xAC, 0, 0, 0x0B, 0xB8};
  for (int i = 0; i < 8; ++i) png[16 + i] = static_cast<char>(dims[i]);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<uint8_t>(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc = ~crc;
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  Pixels p;
  EXPECT_EQ(decodePicture(png, p), "picture too large");
}

TEST(DecodeBudget, PNGOverTheBudgetIsReadInBlocks) {
  // 3400 x 3300 RGBA is 42.8 MiB: fitted, it is read at 1/2 a row at a time.
  // A band of transparent red beside opaque blue must lend the blue no red,
  // as the full-size path (premultiplied, then resampled) lends none.
  const int w = 3400, h = 3300;
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      const bool clear = x % 400 < 37;
      p[0] = clear ? 255 : static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = clear ? 0 : 200;
      p[3] = clear ? 0 : static_cast<uint8_t>(128 + (x + y) % 128);
    }
  const std::string png = pictures::encodePNG(w, h, rgba);
  rgba.clear();
  rgba.shrink_to_fit();
  ASSERT_FALSE(png.empty());
  Pixels plain;
  EXPECT_EQ(decodePicture(png, plain), "picture too large");

  Pixels full;
  ASSERT_EQ(decodePicture(png, full, UINT64_MAX), "");
  const auto [tw, th] = fitSize(w, h);
  full = resampleCatmullRom(full, tw, th);
  Pixels fitted;
  ASSERT_EQ(decodeFitted(png, fitSize, fitted), "");
  ASSERT_EQ(fitted.width, tw);
  ASSERT_EQ(fitted.height, th);
  double sum = 0;
  int worst = 0;
  for (size_t i = 0; i < full.data.size(); ++i) {
    const int d = std::abs(int(full.data[i]) - int(fitted.data[i]));
    sum += d;
    worst = std::max(worst, d);
  }
  EXPECT_LE(sum / static_cast<double>(full.data.size()), 1.0);
  EXPECT_LE(worst, 24) << "a block took colour it should not have";
}

TEST(DecodeBudget, LossyWebPOverTheBudgetIsScaledByTheCodec) {
  // 3400 x 3200 is 41.5 MiB decoded in full; fitted, it is decoded at twice
  // the 640 box first and comes out as any cover does.
  const int w = 3400, h = 3200;
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = static_cast<uint8_t>(i / 4 % w * 255 / w);
    rgba[i + 1] = 90;
    rgba[i + 2] = static_cast<uint8_t>(i / 4 / w * 255 / h);
    rgba[i + 3] = 255;
  }
  const std::string webp = pictures::encodeWebP(w, h, rgba, 70);
  rgba.clear();
  rgba.shrink_to_fit();
  Pixels full;
  EXPECT_EQ(decodePicture(webp, full), "picture too large");
  Pixels fitted;
  ASSERT_EQ(decodeFitted(webp, fitSize, fitted), "");
  EXPECT_EQ(fitted.width, 640);
  EXPECT_EQ(fitted.height, 602);
  // Left to right the red rises, top to bottom the blue: the scaled decode
  // kept the picture, not just its size.
  auto at = [&](int x, int y, int c) { return fitted.data[(static_cast<size_t>(y) * 640 + x) * 4 + c]; };
  EXPECT_LT(at(20, 300, 0), 30);
  EXPECT_GT(at(620, 300, 0), 225);
  EXPECT_LT(at(320, 20, 2), 30);
  EXPECT_GT(at(320, 580, 2), 225);
}

}  // namespace
}  // namespace vantro
