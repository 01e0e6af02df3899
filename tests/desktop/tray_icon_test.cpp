// The drawn tray icon: the file layout, the pixels that matter, and an export
// of the bytes for the cross-check with an independent icon reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>

#include "desktop/tray_icon.h"

namespace vantro {
namespace {

uint32_t u16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

Rgba pixel(const std::vector<Rgba>& px, int n, int x, int y) { return px[static_cast<size_t>(y) * n + x]; }

constexpr Rgba kOrange{255, 106, 51, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kClear{0, 0, 0, 0};

TEST(TrayIcon, FileLayout) {
  struct Entry {
    int n;
    uint32_t size, offset;
  } dir[] = {{16, 1128, 102}, {20, 1720, 1230}, {24, 2440, 2950}, {32, 4264, 5390}, {40, 6760, 9654}, {48, 9640, 16414}};

  for (const char* state : {"playing", "paused", "idle"}) {
    for (bool dark : {true, false}) {
      SCOPED_TRACE(std::string(state) + (dark ? " dark" : " light"));
      const std::string ico = trayIcon(state, dark);
      ASSERT_EQ(ico.size(), 26054u);
      EXPECT_EQ(ico.substr(0, 6), std::string("\x00\x00\x01\x00\x06\x00", 6));
      for (size_t i = 0; i < std::size(dir); ++i) {
        SCOPED_TRACE(dir[i].n);
        const size_t e = 6 + 16 * i;
        EXPECT_EQ(static_cast<uint8_t>(ico[e]), dir[i].n);      // W
        EXPECT_EQ(static_cast<uint8_t>(ico[e + 1]), dir[i].n);  // H
        EXPECT_EQ(ico[e + 2], 0);                               // Colors
        EXPECT_EQ(ico[e + 3], 0);                               // Reserved
        EXPECT_EQ(u16(ico, e + 4), 1u);                         // Planes
        EXPECT_EQ(u16(ico, e + 6), 32u);                        // Bits
        EXPECT_EQ(u32(ico, e + 8), dir[i].size);
        EXPECT_EQ(u32(ico, e + 12), dir[i].offset);

        // Each image is exactly what icoDIB makes of drawDots.
        const uint32_t n = static_cast<uint32_t>(dir[i].n);
        EXPECT_EQ(ico.substr(dir[i].offset, dir[i].size), icoDIB(drawDots(dir[i].n, state, dark), dir[i].n));
        const size_t h = dir[i].offset;
        const uint32_t m = (n + 31) / 32;
        EXPECT_EQ(u32(ico, h), 40u);
        EXPECT_EQ(u32(ico, h + 4), n);
        EXPECT_EQ(u32(ico, h + 8), 2 * n);
        EXPECT_EQ(u16(ico, h + 12), 1u);
        EXPECT_EQ(u16(ico, h + 14), 32u);
        EXPECT_EQ(u32(ico, h + 16), 0u);
        EXPECT_EQ(u32(ico, h + 20), 4 * n * (n + m));
        for (size_t k = 24; k < 40; k += 4) EXPECT_EQ(u32(ico, h + k), 0u);
      }
    }
  }
}

TEST(TrayIcon, FirstDirectoryEntryBytes) {
  const std::string ico = trayIcon("idle", true);
  EXPECT_EQ(ico.substr(6, 16), std::string("\x10\x10\x00\x00\x01\x00\x20\x00\x68\x04\x00\x00\x66\x00\x00\x00", 16));
}

TEST(TrayIcon, PlayingDisc) {
  const auto px = drawDots(32, "playing", true);
  ASSERT_EQ(px.size(), 32u * 32u);
  EXPECT_EQ(pixel(px, 32, 20, 9), kOrange);
  EXPECT_EQ(pixel(px, 32, 3, 21), kWhite);
  EXPECT_EQ(pixel(px, 32, 0, 0), kClear);
  // The third dot left the row.
  EXPECT_EQ(pixel(px, 32, 20, 22).a, 0);
}

TEST(TrayIcon, PausedRing) {
  const auto px = drawDots(32, "paused", true);
  EXPECT_EQ(pixel(px, 32, 20, 9), kClear) << "the ring's hole";
  EXPECT_EQ(pixel(px, 32, 17, 9), kOrange) << "on the ring";
}

TEST(TrayIcon, IdleDotsShareARowAndTheThemeColour) {
  for (bool dark : {true, false}) {
    const Rgba neutral = dark ? kWhite : Rgba{26, 26, 26, 255};
    for (int n : kIconSizes) {
      SCOPED_TRACE(n);
      const auto px = drawDots(n, "idle", dark);
      std::set<int> columnsWithInk;
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
          Rgba p = pixel(px, n, x, y);
          if (p.a == 0) {
            EXPECT_EQ(p, kClear);
            continue;
          }
          EXPECT_EQ((Rgba{p.r, p.g, p.b, 255}), neutral) << x << "," << y;
          // The dots' row is centred at 22 of 32, radius 3.3.
          EXPECT_GE(y * 32.0 / n, 22.0 - 3.3 - 32.0 / n);
          EXPECT_LE(y * 32.0 / n, 22.0 + 3.3);
          columnsWithInk.insert(x);
        }
      }
      // Four dots: the third one sits in the row too, around 20.2 of 32.
      EXPECT_TRUE(columnsWithInk.count(static_cast<int>(20.2 * n / 32)));
    }
  }
}

TEST(TrayIcon, CoverageAlphaIsTruncatedSixteenths) {
  std::set<int> allowed;
  for (int k = 0; k <= 16; ++k) allowed.insert(k * 255 / 16);
  std::set<int> seen;
  for (int n : kIconSizes) {
    for (const char* state : {"playing", "paused", "idle"}) {
      for (Rgba p : drawDots(n, state, true)) seen.insert(p.a);
    }
  }
  for (int a : seen) EXPECT_TRUE(allowed.count(a)) << a;
  EXPECT_TRUE(seen.count(15)) << "some edge pixel has one sample of sixteen";
  EXPECT_TRUE(seen.count(127));
}

TEST(TrayIcon, BottomRowFirstAndZeroMask) {
  const int n = 16;
  const auto px = drawDots(n, "playing", true);
  const std::string dib = icoDIB(px, n);
  ASSERT_EQ(dib.size(), 1128u);
  for (int row = 0; row < n; ++row) {
    for (int x = 0; x < n; ++x) {
      const Rgba p = pixel(px, n, x, n - 1 - row);
      const size_t at = 40 + (static_cast<size_t>(row) * n + x) * 4;
      ASSERT_EQ(std::string(dib, at, 4), (std::string{char(p.b), char(p.g), char(p.r), char(p.a)}))
          << "stored row " << row << " column " << x;
    }
  }
  EXPECT_EQ(dib.substr(40 + 4 * n * n), std::string(4 * n, '\0'));
}

TEST(TrayIcon, MaskRowsArePaddedToWholeWords) {
  const std::string dib = icoDIB(drawDots(40, "idle", true), 40);
  EXPECT_EQ(dib.size(), 6760u);
  EXPECT_EQ(dib.substr(40 + 4 * 40 * 40), std::string(40 * 8, '\0'));
}

// The program's icon is seen on the light Start menu and Explorer as well as
// on dark ones: laid over white and over black, a good part of what it
// covers must stand out clearly from the background in both.
double luminance(double r, double g, double b) { return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255; }

// The share of covered pixels whose colour over the background differs from
// it by at least half the range of luminance.
double standsOut(const std::vector<Rgba>& px, double background) {
  int covered = 0, distinct = 0;
  for (Rgba p : px) {
    if (p.a < 128) continue;
    ++covered;
    const double a = p.a / 255.0;
    const double l = luminance(p.r, p.g, p.b) * a + background * (1 - a);
    if (std::abs(l - background) >= 0.5) ++distinct;
  }
  return covered == 0 ? 0 : double(distinct) / covered;
}

TEST(ProgramIcon, ReadsOnLightAndDarkBackgrounds) {
  for (int n : kProgramIconSizes) {
    SCOPED_TRACE(n);
    const std::vector<Rgba> px = drawProgramIcon(n);
    ASSERT_EQ(px.size(), static_cast<size_t>(n) * n);
    EXPECT_GE(standsOut(px, 1.0), 0.25) << "on white";
    EXPECT_GE(standsOut(px, 0.0), 0.25) << "on black";
  }
  // What the program carried before: the dark taskbar's white dots, lost on white.
  EXPECT_LT(standsOut(drawDots(48, "idle", true), 1.0), 0.05);
}

TEST(ProgramIcon, HoldsEverySizeUpTo256) {
  const std::string ico = programIcon();
  ASSERT_GE(ico.size(), 6u);
  ASSERT_EQ(u16(ico, 4), std::size(kProgramIconSizes));
  std::set<int> sizes;
  for (size_t i = 0; i < std::size(kProgramIconSizes); ++i) {
    const size_t e = 6 + 16 * i;
    const int n = static_cast<uint8_t>(ico[e]) == 0 ? 256 : static_cast<uint8_t>(ico[e]);
    sizes.insert(n);
    const uint32_t size = u32(ico, e + 8), offset = u32(ico, e + 12);
    ASSERT_LE(static_cast<size_t>(offset) + size, ico.size());
    EXPECT_EQ(ico.substr(offset, size), icoDIB(drawProgramIcon(n), n)) << n;
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 256}));
}

// Not a check by itself: writes the icon files and the raw pixels of every
// size for tests/e2e/test_icon_pillow.py, which reads them with Pillow.
TEST(IcoExport, WritesFilesForCrossCheck) {
  const char* out = std::getenv("VANTRO_ICO_OUT");
  if (out == nullptr || *out == '\0') GTEST_SKIP() << "VANTRO_ICO_OUT not set";
  for (const char* state : {"playing", "paused", "idle"}) {
    for (bool dark : {true, false}) {
      const std::string base = std::string(out) + "/" + state + (dark ? "-dark" : "-light");
      std::ofstream(base + ".ico", std::ios::binary) << trayIcon(state, dark);
      for (int n : kIconSizes) {
        std::string raw;
        for (Rgba p : drawDots(n, state, dark)) raw += std::string{char(p.r), char(p.g), char(p.b), char(p.a)};
        std::ofstream(base + "-" + std::to_string(n) + ".rgba", std::ios::binary) << raw;
      }
    }
  }
}

}  // namespace
}  // namespace vantro
