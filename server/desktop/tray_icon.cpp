/*
 * Draws a row of small discs by point sampling and packs the pixels into icon files held in
 * memory. iconDiscs places the shapes, coverage measures them against one pixel, and drawDots or
 * drawProgramIcon turns the counts into straight-alpha colours. icoFile calls one of these two per
 * size, has icoDIB encode each result and puts a directory in front. Nothing is kept between
 * calls, so equal arguments give equal bytes.
 */
#include "desktop/tray_icon.h"

#include <cmath>

namespace vantro {
namespace {

constexpr Rgba kOrange{255, 106, 51, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kNearBlack{26, 26, 26, 255};

// Writes the low byte first by shifting, so the result does not depend on the byte order of the
// machine.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The coverage of one pixel by one disc: how many of its 16 sample points lie
// inside the shape.
int coverage(const disc& d, int x, int y, double s) {
  int k = 0;
  for (int b = 0; b < 4; ++b) {
    // Samples sit at the centres of a 4 x 4 grid, 0.125, 0.375, 0.625 and 0.875 into the pixel.
    // With n = 16, s is 2, so pixel 0 is probed at 0.25, 0.75, 1.25 and 1.75 design units.
    double py = (y + (b + 0.5) / 4) * s;
    for (int a = 0; a < 4; ++a) {
      double px = (x + (a + 0.5) / 4) * s;
      double dist = std::hypot(px - d.cx, py - d.cy);
      if (dist > d.r) continue;
      // A ring keeps the distances from r - ring to r: the paused dot, 3.5 with width 1.9, has a
      // hole of radius 1.6.
      if (d.ring != 0 && dist < d.r - d.ring) continue;
      ++k;
    }
  }
  return k;
}

}  // namespace

std::vector<disc> iconDiscs(std::string_view state, bool dark) {
  const Rgba neutral = dark ? kWhite : kNearBlack;
  std::vector<disc> discs;
  discs.reserve(4);
  for (int i = 0; i < 4; ++i) {
    // Evaluated in exactly this order: the sample counts at the edges depend on it.
    double cx = i * 8.4;
    cx += 0.1;
    cx += 3.3;
    // The centres come out at about 3.4, 11.8, 20.2 and 28.6. With radius 3.3 the row spans 0.1 to
    // 31.9 and leaves gaps of 1.8.
    disc d{cx, 22.0, 3.3, 0, neutral};
    if (i == 2 && state == "playing") {
      d = disc{cx, 9.5, 3.6, 0, kOrange};
    } else if (i == 2 && state == "paused") {
      d = disc{cx, 9.5, 3.5, 1.9, kOrange};
    }
    discs.push_back(d);
  }
  return discs;
}

std::vector<Rgba> drawDots(int n, std::string_view state, bool dark) {
  // Must come before n is used as a divisor and as a vector size.
  if (n <= 0) return {};
  const std::vector<disc> discs = iconDiscs(state, dark);
  std::vector<Rgba> px(static_cast<size_t>(n) * n);
  const double s = 32.0 / n;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      Rgba& p = px[static_cast<size_t>(y) * n + x];
      for (const disc& d : discs) {
        int k = coverage(d, x, y, s);
        if (k == 0) continue;
        // Integer division rounds down: 16 samples give 255, 8 give 127 and 1 gives 15.
        auto alpha = static_cast<uint8_t>(k * 255 / 16);
        // The comparison is strict, so at equal coverage the earlier disc keeps the pixel.
        if (p.a < alpha) p = Rgba{d.c.r, d.c.g, d.c.b, alpha};
      }
    }
  }
  return px;
}

std::string icoDIB(const std::vector<Rgba>& pixels, int n) {
  // A negative n counts as 0 and yields the 40 header bytes alone.
  const uint32_t un = n > 0 ? static_cast<uint32_t>(n) : 0;
  // The mask has one bit per pixel, padded to whole words: n = 32 needs 1 word a row, n = 40 needs
  // 2.
  const uint32_t m = (un + 31) / 32;  // mask row length in 32-bit words
  std::string out;
  out.reserve(40 + 4 * un * (un + m));
  put32(out, 40);
  put32(out, un);
  // The height in an icon's bitmap header counts the colour rows and the mask rows together, hence
  // twice n.
  put32(out, 2 * un);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, 4 * un * (un + m));
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  // The test reads row before the decrement, so the unsigned counter runs from un - 1 down to 0
  // and then stops.
  for (uint32_t row = un; row-- > 0;) {
    for (uint32_t x = 0; x < un; ++x) {
      size_t i = static_cast<size_t>(row) * un + x;
      // A vector that is too short is filled up with transparent pixels instead of being read past
      // its end.
      Rgba p = i < pixels.size() ? pixels[i] : Rgba{};
      out.push_back(static_cast<char>(p.b));
      out.push_back(static_cast<char>(p.g));
      out.push_back(static_cast<char>(p.r));
      out.push_back(static_cast<char>(p.a));
    }
  }
  out.append(static_cast<size_t>(un) * 4 * m, '\0');
  return out;
}

namespace {

// An icon file of one image per size (each n x n, 32 bits); 256 is written as 0.
template <size_t N, class Draw>
std::string icoFile(const int (&sizes)[N], Draw draw) {
  constexpr size_t count = N;
  std::vector<std::string> images;
  images.reserve(count);
  for (int n : sizes) images.push_back(icoDIB(draw(n), n));

  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<uint16_t>(count));
  // The first image follows the 6-byte header and one 16-byte entry per image. Six images start at
  // 102; a first image of 16 x 16 takes 1128 bytes, so the second starts at 1230.
  uint32_t offset = 6 + 16 * count;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(static_cast<char>(sizes[i] & 0xff));
    out.push_back(static_cast<char>(sizes[i] & 0xff));
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  // The order must match the directory loop, whose offsets assume it.
  for (const std::string& img : images) out += img;
  return out;
}

}  // namespace

std::string trayIcon(std::string_view state, bool dark) {
  return icoFile(kIconSizes, [&](int n) { return drawDots(n, state, dark); });
}

std::vector<Rgba> drawProgramIcon(int n) {
  if (n <= 0) return {};
  constexpr double kOutline = 1.4;  // design units
  std::vector<disc> shapes;
  for (const disc& d : iconDiscs("playing", false)) {
    disc ring = d;
    // ring.ring stays 0, so this is a full white disc, 4.7 wide in radius for a resting dot. The
    // dots are appended after all of these and leave a border of 1.4 visible.
    ring.r += kOutline;
    ring.c = kWhite;
    shapes.push_back(ring);
  }
  for (const disc& d : iconDiscs("playing", false)) shapes.push_back(d);

  std::vector<Rgba> px(static_cast<size_t>(n) * n);
  const double s = 32.0 / n;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Straight (not premultiplied) colour, each shape laid over what is there.
      double r = 0, g = 0, b = 0, a = 0;
      for (const disc& d : shapes) {
        const int k = coverage(d, x, y, s);
        // Skipping empty coverage also keeps oa at 1/16 or more, so the divisions below never meet
        // zero.
        if (k == 0) continue;
        const double sa = k / 16.0;
        const double oa = sa + a * (1 - sa);
        // Half coverage of a 26 over opaque 255 gives oa = 1 and 140.5, which is rounded to 141.
        r = (d.c.r * sa + r * a * (1 - sa)) / oa;
        g = (d.c.g * sa + g * a * (1 - sa)) / oa;
        b = (d.c.b * sa + b * a * (1 - sa)) / oa;
        a = oa;
      }
      auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0.0), 255.0))); };
      px[static_cast<size_t>(y) * n + x] = Rgba{byte(r), byte(g), byte(b), byte(a * 255)};
    }
  }
  return px;
}

std::string programIcon() { return icoFile(kProgramIconSizes, drawProgramIcon); }

}  // namespace vantro
