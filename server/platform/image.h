#pragma once
// Picture codecs and the scaler behind the cover store: JPEG (libjpeg-turbo),
// PNG (libspng) and WebP (libwebp) in, a Catmull-Rom resampler, baseline JPEG
// out. Pure functions; safe to call from any thread.
#include <cstdint>
#include <string>
#include <string_view>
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

enum class PictureFormat { unknown, jpeg, png, webp };

// The format told by the leading bytes; unknown for anything else (GIF, HTML, ...).
PictureFormat sniffPicture(std::string_view bytes) noexcept;

// Decodes a JPEG, PNG or WebP picture into out (premultiplied RGBA).
// Returns an error text, empty on success. Truncated data is an error.
std::string decodePicture(std::string_view bytes, Pixels& out);

// Resamples the whole picture to width x height (both >= 1) with the
// Catmull-Rom kernel (support radius 2, widened when shrinking), separably.
Pixels resampleCatmullRom(const Pixels& src, int width, int height);

// Encodes the colour of px (alpha dropped: premultiplied colour over black)
// as a baseline JPEG at the given libjpeg quality. Returns an error text,
// empty on success.
std::string encodeJPEG(const Pixels& px, int quality, std::string& out);

}  // namespace vantro
