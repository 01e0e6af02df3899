#pragma once
// PNG and WebP files drawn for tests and benchmarks, from straight RGBA
// pixels (JPEG inputs come from the program's own encodeJPEG).
#include <spng.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantro::pictures {

// A PNG of w x h 8-bit RGBA pixels; empty if the encoder refuses them.
inline std::string encodePNG(int w, int h, const std::vector<uint8_t>& rgba) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(w);
  ihdr.height = static_cast<uint32_t>(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  std::string out;
  if (spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    size_t len = 0;
    int err = 0;
    if (void* buf = spng_get_png_buffer(ctx, &len, &err)) {
      out.assign(static_cast<const char*>(buf), len);
      std::free(buf);
    }
  }
  spng_ctx_free(ctx);
  return out;
}

// A lossy WebP of w x h RGBA pixels at the given quality (0-100).
inline std::string encodeWebP(int w, int h, const std::vector<uint8_t>& rgba, int quality) {
  uint8_t* buf = nullptr;
  const size_t len = WebPEncodeRGBA(rgba.data(), w, h, w * 4, static_cast<float>(quality), &buf);
  std::string out(reinterpret_cast<const char*>(buf), len);
  WebPFree(buf);
  return out;
}

}  // namespace vantro::pictures
