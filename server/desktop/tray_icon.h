#pragma once
// The tray icon, drawn in memory: a row of four dots whose third one lifts
// out of the row as an orange disc while music plays and as an orange ring
// while it is paused. Pure and platform independent; nothing is cached.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantro {

// 8-bit colour, alpha not premultiplied.
struct Rgba {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;
  bool operator==(const Rgba&) const = default;
};

// One circular shape in design units of a 32 x 32 square, origin top left, y down.
struct disc {
  double cx = 0;
  double cy = 0;
  double r = 0;
  double ring = 0;  // ring width; 0 is a filled disc
  Rgba c;
};

// The pixel sizes of the icon, in the order they are stored in the file.
inline constexpr int kIconSizes[] = {16, 20, 24, 32, 40, 48};

// The four discs, left to right, for an icon state ("playing", "paused",
// anything else is idle) and a dark (true) or light taskbar.
std::vector<disc> iconDiscs(std::string_view state, bool dark);

// n x n pixels, row by row from the top: each disc's coverage counted over
// 16 samples per pixel, written without blending where it raises the alpha.
std::vector<Rgba> drawDots(int n, std::string_view state, bool dark);

// One image of an icon file: the 40-byte bitmap header, the colour rows
// bottom row first (blue, green, red, alpha) and the all-zero mask rows.
// pixels holds n x n colours, row by row from the top.
std::string icoDIB(const std::vector<Rgba>& pixels, int n);

// The complete icon file (six sizes, 26,054 bytes) for a state and theme.
std::string trayIcon(std::string_view state, bool dark);

// The sizes of the program's own icon (the program file, the Start menu, the
// Apps list), in file order: the tray's and the large views' 64 and 256.
inline constexpr int kProgramIconSizes[] = {16, 20, 24, 32, 40, 48, 64, 256};

// The program's icon, n x n pixels: the playing dots, the grey ones dark and
// every one ringed in white, laid over each other in order (source over), so
// that it reads on light backgrounds (the Start menu, Explorer) and dark ones alike.
std::vector<Rgba> drawProgramIcon(int n);

// Its icon file, one image of each of kProgramIconSizes.
std::string programIcon();

}  // namespace vantro
