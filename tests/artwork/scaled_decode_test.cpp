// Large JPEG covers are decoded at a reduced DCT scale before the Catmull-Rom
// resampler; these tests hold that shortcut to the full-size path's result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "artwork/artwork_store.h"
#include "artwork/image.h"
#include "support/pictures.h"

namespace vantro {
namespace {

// ---- drawn covers -----------------------------------------------------------
// Deterministic pictures of the kinds covers are: scaled to the picture's
// size, so a large one holds the same scene with finer detail.

uint32_t hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

uint8_t clamp8(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0) + 0.5); }

// A photograph: smooth colour fields, two soft-edged discs, and grain.
Pixels photograph(int w, int h) {
  Pixels p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  std::vector<double> sx(w), cx(w), sy(h), cy(h);
  for (int x = 0; x < w; ++x) sx[x] = std::sin(x * 6.0 / w), cx[x] = std::cos(x * 11.0 / w);
  for (int y = 0; y < h; ++y) sy[y] = std::sin(y * 5.0 / h + 1), cy[y] = std::cos(y * 9.0 / h);
  const double m = std::min(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p.data[(static_cast<size_t>(y) * w + x) * 4];
      const double grain = static_cast<int>(hash(static_cast<uint32_t>(y) * 100003u + x) & 31) - 15.5;
      double r = 120 + 70 * sx[x] * sy[y] + 30 * cx[x];
      double g = 100 + 60 * cy[y] + 40 * sx[x];
      double b = 90 + 50 * cx[x] * cy[y] + 50 * sy[y];
      const double d1 = std::hypot(x - 0.35 * w, y - 0.4 * h) / (0.18 * m);
      const double d2 = std::hypot(x - 0.7 * w, y - 0.65 * h) / (0.12 * m);
      const double a1 = std::clamp((1.0 - d1) * 12, 0.0, 1.0), a2 = std::clamp((1.0 - d2) * 5, 0.0, 1.0);
      r = r * (1 - a1) + 235 * a1, g = g * (1 - a1) + 200 * a1, b = b * (1 - a1) + 150 * a1;
      r = r * (1 - a2) + 20 * a2, g = g * (1 - a2) + 30 * a2, b = b * (1 - a2) + 60 * a2;
      q[0] = clamp8(r + grain), q[1] = clamp8(g + grain), q[2] = clamp8(b + grain), q[3] = 255;
    }
  return p;
}

// Line art: flat colour areas, concentric rings and hatching in hard black
// lines a few pixels wide, without smoothing.
Pixels lineArt(int w, int h) {
  Pixels p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  const double m = std::min(w, h);
  const double period = m / 60, line = std::max(2.0, m / 600);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p.data[(static_cast<size_t>(y) * w + x) * 4];
      std::array<uint8_t, 3> c = {250, 248, 240};
      if (x < w / 3 && y > h / 2) c = {230, 60, 40};
      if (x > 2 * w / 3 && y < h / 3) c = {40, 90, 200};
      const double r = std::hypot(x - 0.5 * w, y - 0.5 * h);
      bool ink = r < 0.4 * m && std::fmod(r, period) < line;
      if (y > 0.75 * h && std::fmod(x + y, period) < line) ink = true;  // hatching
      if (std::abs(x - w / 2) < line || std::abs(y - h / 5) < line) ink = true;
      if (ink) c = {15, 15, 15};
      q[0] = c[0], q[1] = c[1], q[2] = c[2], q[3] = 255;
    }
  return p;
}

// Text on a cover: lines of dark glyph-like strokes on a light ground, at
// three sizes, the smallest with strokes two pixels wide.
Pixels textCover(int w, int h) {
  Pixels p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  const int m = std::min(w, h);
  struct Band {
    int top, bottom, cell;
  };
  const Band bands[] = {{h / 10, h / 4, std::max(12, m / 12)},
                        {h / 3, 3 * h / 5, std::max(10, m / 40)},
                        {2 * h / 3, 9 * h / 10, std::max(8, m / 110)}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p.data[(static_cast<size_t>(y) * w + x) * 4];
      bool ink = false;
      for (const Band& b : bands) {
        if (y < b.top || y >= b.bottom) continue;
        const int cw = b.cell, ch = b.cell * 3 / 2, stroke = std::max(2, b.cell / 9);
        const int col = x / cw, row = (y - b.top) / ch, u = x % cw, v = (y - b.top) % ch;
        if (u >= cw * 4 / 5 || v >= ch * 4 / 5 || hash(static_cast<uint32_t>(row) * 7919u) % 9 == 0) break;
        const uint32_t glyph = hash(static_cast<uint32_t>(row * 1000 + col));
        if (glyph % 7 == 0) break;  // a space
        const int gw = cw * 4 / 5, gh = ch * 4 / 5;
        // Strokes: left, right, top, middle, bottom, and one diagonal.
        if ((glyph & 1) && u < stroke) ink = true;
        if ((glyph & 2) && u >= gw - stroke) ink = true;
        if ((glyph & 4) && v < stroke) ink = true;
        if ((glyph & 8) && std::abs(v - gh / 2) < stroke / 2 + 1) ink = true;
        if ((glyph & 16) && v >= gh - stroke) ink = true;
        if ((glyph & 32) && std::abs(u * gh - v * gw) < stroke * gh) ink = true;
        break;
      }
      const std::array<uint8_t, 3> c = ink ? std::array<uint8_t, 3>{25, 22, 30} : std::array<uint8_t, 3>{242, 236, 220};
      q[0] = c[0], q[1] = c[1], q[2] = c[2], q[3] = 255;
    }
  return p;
}

std::string jpegOf(const Pixels& p) {
  std::string out;
  EXPECT_EQ(encodeJPEG(p, 92, out), "");
  return out;
}

// Mean absolute difference over the colour samples (alpha is 255 throughout).
double meanDifference(const Pixels& a, const Pixels& b) {
  uint64_t sum = 0;
  for (size_t i = 0; i < a.data.size(); i += 4)
    for (int c = 0; c < 3; ++c) sum += static_cast<uint64_t>(std::abs(int(a.data[i + c]) - int(b.data[i + c])));
  return static_cast<double>(sum) / (static_cast<double>(a.data.size()) / 4 * 3);
}

// ---- tests ------------------------------------------------------------------

// 1/8 is never taken: its block averages stray too far on fine text (a
// 10240 x 4800 text cover came out 1.3 grey levels off), so the pictures it
// would suit take 1/4.
TEST(JpegReduction, SmallestScaleStillTwiceTheTargetOnBothSides) {
  struct Case {
    int w, h, tw, th, denom;
  };
  const Case cases[] = {
      {640, 640, 640, 640, 1},      {1279, 1279, 640, 640, 1},    {1300, 1300, 640, 640, 1},
      {2000, 1333, 640, 426, 1},    {2558, 2558, 640, 640, 1},    {2559, 2559, 640, 640, 2},  // 1279.5 rounds up
      {2560, 2560, 640, 640, 2},    {3000, 3000, 640, 640, 2},    {5116, 5116, 640, 640, 2},
      {5117, 5117, 640, 640, 4},    {6000, 4000, 640, 426, 4},    {10232, 10232, 640, 640, 4},
      {10233, 10233, 640, 640, 4},
      {10400, 2600, 640, 160, 4},   {2600, 10400, 160, 640, 4},   {3000, 2, 640, 1, 1},  // 2 rows: no room to halve
      {6000, 8, 640, 1, 4},         {5000, 5000, 300, 300, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jpegReduction(c.w, c.h, c.tw, c.th), c.denom) << c.w << "x" << c.h << " to " << c.tw << "x" << c.th;
  }
}

// Every kind of cover at sizes that take each DCT scale (2600 x 10400 one
// that 1/8 would suit) and at two that take none: the scaled path stays within a grey level of decoding in full, and
// where no scale applies it is the full-size path byte for byte.
TEST(DecodeFitted, StaysWithinAGreyLevelOfTheFullSizePath) {
  struct Kind {
    const char* name;
    Pixels (*draw)(int, int);
  };
  const Kind kinds[] = {{"photograph", photograph}, {"line art", lineArt}, {"text", textCover}};
  struct Size {
    int w, h, denom;
  };
  const Size sizes[] = {{1300, 1300, 1}, {2000, 1333, 1}, {3000, 3000, 2}, {6000, 4000, 4}, {2600, 10400, 4}};
  for (const Size& s : sizes) {
    const auto [tw, th] = fitSize(s.w, s.h);
    ASSERT_EQ(jpegReduction(s.w, s.h, tw, th), s.denom);
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
      const std::string file = jpegOf(k.draw(s.w, s.h));

      // The reference decodes in full whatever that costs, past the budget
      // that keeps the program from it.
      Pixels full;
      ASSERT_EQ(decodePicture(file, full, UINT64_MAX), "");
      ASSERT_EQ(full.width, s.w);
      full = resampleCatmullRom(full, tw, th);

      Pixels fitted;
      ASSERT_EQ(decodeFitted(file, fitSize, fitted), "");
      ASSERT_EQ(fitted.width, tw);
      ASSERT_EQ(fitted.height, th);
      const double diff = meanDifference(full, fitted);
      std::printf("  %-10s %5dx%-5d at 1/%d: mean difference %.3f\n", k.name, s.w, s.h, s.denom, diff);
      if (s.denom == 1) {
        EXPECT_EQ(fitted.data, full.data);
      } else {
        EXPECT_LE(diff, 1.0);
        EXPECT_GT(diff, 0.0);  // the reduced decode did run
      }
    }
  }
}

TEST(DecodeFitted, OtherFormatsAndSmallPicturesTakeThePlainPath) {
  std::vector<uint8_t> rgba(1500 * 1000 * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i % 4 == 3 ? (i / 4) % 251 : hash(static_cast<uint32_t>(i)));
  const Pixels small = photograph(300, 200);
  const std::string files[] = {pictures::encodePNG(1500, 1000, rgba), pictures::encodeWebP(1500, 1000, rgba, 80),
                               jpegOf(small)};
  for (const std::string& file : files) {
    Pixels full, fitted;
    ASSERT_EQ(decodePicture(file, full), "");
    const auto [tw, th] = fitSize(full.width, full.height);
    if (tw != full.width || th != full.height) full = resampleCatmullRom(full, tw, th);
    ASSERT_EQ(decodeFitted(file, fitSize, fitted), "");
    EXPECT_EQ(fitted.width, full.width);
    EXPECT_EQ(fitted.height, full.height);
    EXPECT_EQ(fitted.data, full.data);
  }
  Pixels none;
  EXPECT_EQ(decodeFitted("GIF89a", fitSize, none), "not a JPEG, PNG or WebP picture");
  EXPECT_EQ(none.width, 0);
  const std::string big = jpegOf(photograph(3000, 3000));
  EXPECT_NE(decodeFitted(std::string_view(big).substr(0, big.size() / 2), fitSize, none), "");  // cut off
  EXPECT_TRUE(none.data.empty());
}

}  // namespace
}  // namespace vantro
