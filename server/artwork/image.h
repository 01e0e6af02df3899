#pragma once
// Picture codecs and the scaler behind the cover store: JPEG (libjpeg-turbo),
// PNG (libspng) and WebP (libwebp) in, a Catmull-Rom resampler, baseline JPEG
// out. Pure functions; safe to call from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantro {

// A decoded picture: rows packed top to bottom, four 8-bit samples per pixel
// (red, green, blue, alpha), colour already multiplied by alpha.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> data;  // width * height * 4 bytes
};

// Pictures that announce more pixels than this are refused before decoding:
// a few bytes of header could otherwise ask for gigabytes of memory.
inline constexpr uint64_t kMaxPicturePixels = 50'000'000;

// What one decode may hold in memory, told from the picture's header before
// any of it is taken: the decoded pixels at the size they are decoded at,
// plus what the decoder keeps of the whole picture (a progressive JPEG's
// coefficients, a lossless WebP's own buffer). A picture that needs more is
// refused as too large, so a few bytes of file can never cost more than this.
inline constexpr uint64_t kDecodeBudget = 40ull << 20;

enum class PictureFormat { unknown, jpeg, png, webp };

// The format told by the leading bytes; unknown for anything else (GIF, HTML, ...).
PictureFormat sniffPicture(std::string_view bytes) noexcept;

// Decodes a JPEG, PNG or WebP picture into out (premultiplied RGBA).
// Returns an error text, empty on success. Truncated data is an error, and
// so is a picture over the pixel limit or over budget ("picture too large";
// only a caller that knows its memory, a test's reference decode, passes
// another budget). Large decodes run one at a time, whichever thread asks.
std::string decodePicture(std::string_view bytes, Pixels& out, uint64_t budget = kDecodeBudget);

// The size a width x height picture (both positive) is to be brought to;
// both results must be positive.
using FitRule = std::pair<int, int> (*)(int width, int height) noexcept;

// Decodes like decodePicture, then resamples to fit(width, height) of the
// picture's own size with resampleCatmullRom. A JPEG much larger than that is
// decoded at a reduced DCT scale first (1/2 or 1/4: the smallest still at
// least twice the target on both sides), which skips most of the decoding
// work; the result stays within about a grey level of decoding in full. A
// lossy WebP over the decode budget is decoded at twice the target size by
// the codec's own scaler first, and a non-interlaced PNG over it is read a
// row at a time into k x k block averages (the smallest k whose result fits
// the budget, while that is still no smaller than the target). Pictures neither applies to come out exactly
// as decodePicture followed by resampleCatmullRom would make them.
std::string decodeFitted(std::string_view bytes, FitRule fit, Pixels& out);

// The DCT reduction decodeFitted decodes a width x height JPEG at when it is
// to become targetW x targetH: 4 or 2 for 1/4 or 1/2, 1 for none.
int jpegReduction(int width, int height, int targetW, int targetH) noexcept;

// Resamples the whole picture to width x height (both >= 1) with the
// Catmull-Rom kernel (support radius 2, widened when shrinking), separably.
Pixels resampleCatmullRom(const Pixels& src, int width, int height);

// Encodes the colour of px (alpha dropped: premultiplied colour over black)
// as a baseline JPEG at the given libjpeg quality. Returns an error text,
// empty on success.
std::string encodeJPEG(const Pixels& px, int quality, std::string& out);

}  // namespace vantro
