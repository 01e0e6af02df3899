#include "artwork/image.h"

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include <jpeglib.h>
#include <jerror.h>
#include <spng.h>
#include <webp/decode.h>

namespace vantro {
namespace {

// ---- libjpeg error plumbing -------------------------------------------------
// libjpeg reports fatal errors by calling error_exit, which must not return;
// we leave through longjmp. Each setjmp lives in a small function whose only
// automatic objects are trivial, and everything that outlives a jump belongs
// to the caller, so no destructor is ever skipped.

struct JpegErr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

void jpegMessage(j_common_ptr c, int level) {
  // A cut-off file decodes "successfully" into grey rows; treat it as broken.
  // Other warnings (stray bytes between markers) come from files that show fine.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpegFail(c);
}

void jpegSilent(j_common_ptr) {}

void initErr(JpegErr& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegFail;
  err.pub.emit_message = jpegMessage;
  err.pub.output_message = jpegSilent;
  err.message[0] = 0;
}

bool tooManyPixels(uint64_t w, uint64_t h) noexcept { return w * h > kMaxPicturePixels; }

// Decodes that take more than this run one at a time: two at once on a small
// machine would double the peak for no gain, both cores being busy anyway.
constexpr uint64_t kLargeDecode = 8ull << 20;
std::mutex largeDecodes;

// Holds the large-decode turn while a decode of that cost runs.
class DecodeTurn {
 public:
  explicit DecodeTurn(uint64_t cost) {
    if (cost > kLargeDecode) lock_ = std::unique_lock(largeDecodes);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A 1/denom DCT scale: the size libjpeg gives a side of n pixels.
int reduced(int n, int denom) noexcept { return (n + denom - 1) / denom; }

// A decode in two halves, each returning false with err.message set (or
// tooBig). The first reads the header and sets the output up; cost is what
// the decode will hold; cinfo is left open for the second on success.
// cmykOut tells the caller to convert from (Adobe) CMYK afterwards. With fit,
// the picture may come out reduced by a DCT scale; sourceW/H are its size
// before that.
bool jpegDecodeHead(JpegErr& err, jpeg_decompress_struct& cinfo, std::string_view bytes, int& cmykOut, bool& tooBig,
                    FitRule fit, uint64_t budget, int& sourceW, int& sourceH, uint64_t& cost) {
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (tooManyPixels(cinfo.image_width, cinfo.image_height)) {
    tooBig = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  sourceW = static_cast<int>(cinfo.image_width);
  sourceH = static_cast<int>(cinfo.image_height);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cmykOut = cmyk ? (cinfo.saw_Adobe_marker ? 2 : 1) : 0;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBX;
  cinfo.dct_method = JDCT_ISLOW;
  if (fit) {
    const auto [w, h] = fit(sourceW, sourceH);
    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned>(jpegReduction(sourceW, sourceH, w, h));
  }
  jpeg_calc_output_dimensions(&cinfo);
  // A progressive (or otherwise multi-scan) picture keeps every coefficient
  // of the whole picture, two bytes each, whatever size it is decoded at.
  cost = uint64_t(cinfo.output_width) * cinfo.output_height * 4;
  if (jpeg_has_multiple_scans(&cinfo)) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      const jpeg_component_info& comp = cinfo.comp_info[c];
      cost += uint64_t(comp.width_in_blocks + comp.h_samp_factor) * (comp.height_in_blocks + comp.v_samp_factor) * 128;
    }
  }
  if (cost > budget) {
    tooBig = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // The estimate above covers what libjpeg asks for; should it ask for more,
  // it fails rather than takes it.
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(budget, LONG_MAX));
  return true;
}

// The second half, on the cinfo jpegDecodeHead readied; it always ends cinfo.
bool jpegDecodeRest(JpegErr& err, jpeg_decompress_struct& cinfo, Pixels& out) {
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  const size_t stride = static_cast<size_t>(cinfo.output_width) * 4;
  try {
    out.data.resize(stride * cinfo.output_height);
  } catch (const std::bad_alloc&) {
    std::snprintf(err.message, sizeof err.message, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  JSAMPROW rows[16];
  while (cinfo.output_scanline < cinfo.output_height) {
    const JDIMENSION left = std::min<JDIMENSION>(16, cinfo.output_height - cinfo.output_scanline);
    for (JDIMENSION i = 0; i < left; ++i) rows[i] = out.data.data() + (cinfo.output_scanline + i) * stride;
    jpeg_read_scanlines(&cinfo, rows, left);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

std::string decodeJPEG(std::string_view bytes, Pixels& out, FitRule fit, uint64_t budget, int& sourceW,
                       int& sourceH) {
  JpegErr err;
  initErr(err);
  jpeg_decompress_struct cinfo;
  cinfo.err = &err.pub;
  int cmyk = 0;
  bool tooBig = false;
  uint64_t cost = 0;
  if (!jpegDecodeHead(err, cinfo, bytes, cmyk, tooBig, fit, budget, sourceW, sourceH, cost)) {
    return tooBig ? "picture too large" : std::string("JPEG: ") + err.message;
  }
  const DecodeTurn turn(cost);
  if (!jpegDecodeRest(err, cinfo, out)) return std::string("JPEG: ") + err.message;
  if (cmyk) {
    // Adobe writes CMYK inverted (0 = full ink); plain CMYK is not.
    const bool inverted = cmyk == 2;
    for (size_t i = 0; i < out.data.size(); i += 4) {
      uint8_t* p = &out.data[i];
      unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      p[0] = static_cast<uint8_t>((c * k + 127) / 255);
      p[1] = static_cast<uint8_t>((m * k + 127) / 255);
      p[2] = static_cast<uint8_t>((y * k + 127) / 255);
      p[3] = 255;
    }
  }
  return {};
}

// Decodes a non-interlaced PNG a row at a time, averaging each k x k block
// into one pixel (colour weighted by alpha, so transparent pixels lend no
// colour): the whole picture is never held, only the result and a row.
std::string decodePNGReduced(spng_ctx* ctx, const spng_ihdr& ihdr, int k, Pixels& out) {
  const size_t w = ihdr.width, h = ihdr.height;
  const size_t rw = (w + k - 1) / k, rh = (h + k - 1) / k;
  if (int rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE | SPNG_DECODE_TRNS)) {
    return std::string("PNG: ") + spng_strerror(rc);
  }
  out.data.assign(rw * rh * 4, 0);
  std::vector<uint8_t> row(w * 4);
  std::vector<uint64_t> sums(rw * 4);  // alpha-weighted colour and alpha of one band
  for (size_t y = 0; y < h; ++y) {
    const int rc = spng_decode_row(ctx, row.data(), row.size());
    if (rc != 0 && !(rc == SPNG_EOI && y + 1 == h)) return std::string("PNG: ") + spng_strerror(rc);
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* p = &row[x * 4];
      uint64_t* q = &sums[x / k * 4];
      q[0] += uint64_t(p[0]) * p[3];
      q[1] += uint64_t(p[1]) * p[3];
      q[2] += uint64_t(p[2]) * p[3];
      q[3] += p[3];
    }
    if ((y + 1) % k != 0 && y + 1 != h) continue;
    const size_t bandRows = y % k + 1;
    uint8_t* o = &out.data[y / k * rw * 4];
    for (size_t x = 0; x < rw; ++x) {
      const uint64_t* q = &sums[x * 4];
      const uint64_t n = bandRows * (std::min(w, (x + 1) * k) - x * k);
      if (q[3] > 0) {
        for (int c = 0; c < 3; ++c) o[x * 4 + c] = static_cast<uint8_t>((q[c] + q[3] / 2) / q[3]);
      }
      o[x * 4 + 3] = static_cast<uint8_t>((q[3] + n / 2) / n);
    }
    std::fill(sums.begin(), sums.end(), 0);
  }
  out.width = static_cast<int>(rw);
  out.height = static_cast<int>(rh);
  return {};
}

std::string decodePNG(std::string_view bytes, Pixels& out, FitRule fit, uint64_t budget, int& sourceW, int& sourceH) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return "PNG: out of memory";
  // The input is at most a few tens of MiB; keep text chunks from growing past it.
  spng_set_chunk_limits(ctx.get(), 1u << 25, 1u << 26);
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return std::string("PNG: ") + spng_strerror(rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return std::string("PNG: ") + spng_strerror(rc);
  if (tooManyPixels(ihdr.width, ihdr.height)) return "picture too large";
  sourceW = static_cast<int>(ihdr.width);
  sourceH = static_cast<int>(ihdr.height);
  size_t len = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len)) return std::string("PNG: ") + spng_strerror(rc);
  if (len > budget) {
    // Too large to hold whole: fitted, it may be read at 1/k, the smallest k
    // whose result fits the budget, while it is still larger than the target.
    if (!fit || ihdr.interlace_method != SPNG_INTERLACE_NONE) return "picture too large";
    const auto [tw, th] = fit(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height));
    for (int k = 2; k <= 16; k *= 2) {
      const uint64_t rw = (ihdr.width + k - 1) / k, rh = (ihdr.height + k - 1) / k;
      if (rw * rh * 4 > budget) continue;
      if (rw < static_cast<uint64_t>(tw) || rh < static_cast<uint64_t>(th)) break;
      const DecodeTurn turn(rw * rh * 4);
      return decodePNGReduced(ctx.get(), ihdr, k, out);
    }
    return "picture too large";
  }
  const DecodeTurn turn(len);
  out.data.resize(len);
  if (int rc = spng_decode_image(ctx.get(), out.data.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
    return std::string("PNG: ") + spng_strerror(rc);
  }
  out.width = static_cast<int>(ihdr.width);
  out.height = static_cast<int>(ihdr.height);
  return {};
}

std::string decodeWebP(std::string_view bytes, Pixels& out, FitRule fit, uint64_t budget, int& sourceW,
                       int& sourceH) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return "WebP: cannot decode";
  WebPBitstreamFeatures& f = config.input;
  if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return "WebP: unreadable header";
  if (f.has_animation) return "WebP: animations are not supported";
  if (f.width <= 0 || f.height <= 0) return "WebP: no pixels";
  if (tooManyPixels(static_cast<uint64_t>(f.width), static_cast<uint64_t>(f.height))) return "picture too large";
  sourceW = f.width;
  sourceH = f.height;
  int w = f.width, h = f.height;
  const uint64_t full = uint64_t(w) * h * 4;
  // A lossy picture is decoded a few rows at a time, so its cost is the
  // output, which the codec can scale; a lossless one keeps all its pixels
  // in a buffer of its own besides.
  const bool lossless = f.format == 2;
  uint64_t cost = lossless ? 2 * full : full;
  if (cost > budget && !lossless && fit) {
    const auto [tw, th] = fit(w, h);
    w = std::min(w, 2 * tw);
    h = std::min(h, 2 * th);
    config.options.use_scaling = 1;
    config.options.scaled_width = w;
    config.options.scaled_height = h;
    cost = uint64_t(w) * h * 4;
  }
  if (cost > budget) return "picture too large";
  const DecodeTurn turn(cost);
  const size_t stride = static_cast<size_t>(w) * 4;
  out.data.resize(stride * static_cast<size_t>(h));
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.data.data();
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = out.data.size();
  const VP8StatusCode rc = WebPDecode(data, bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (rc != VP8_STATUS_OK) return "WebP: cannot decode";
  out.width = w;
  out.height = h;
  return {};
}

// Straight alpha to premultiplied, rounding to nearest.
void premultiply(Pixels& px) noexcept {
  uint8_t* p = px.data.data();
  const size_t n = px.data.size();
  for (size_t i = 0; i < n; i += 4) {
    const unsigned a = p[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      const unsigned v = p[i + c] * a + 128;
      p[i + c] = static_cast<uint8_t>((v + (v >> 8)) >> 8);
    }
  }
}

// ---- Catmull-Rom resampling -------------------------------------------------

inline double catmullRom(double x) noexcept {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// The taps of one axis: which source samples feed output i, with what weight.
// When shrinking, the kernel is widened by the scale so that every source
// sample contributes (no aliasing). Taps outside the picture are dropped and
// the rest renormalised, so edges are not darkened.
struct Axis {
  int srcLen = 0;
  double scale = 1;   // source units per output unit
  double widen = 1;   // kernel widening, >= 1
  double support = 2; // reach of the kernel in source units

  Axis(int src, int dst) : srcLen(src), scale(double(src) / dst), widen(std::max(1.0, scale)), support(2 * widen) {}

  // Most taps any output can have; also the number of rows the scaler keeps.
  int maxTaps() const noexcept { return std::min(srcLen, static_cast<int>(std::ceil(2 * support)) + 2); }

  // Fills w with the weights of output i and returns the first source index.
  int taps(int i, std::vector<float>& w) const {
    const double center = (i + 0.5) * scale;
    int lo = static_cast<int>(std::floor(center - support));
    int hi = static_cast<int>(std::ceil(center + support));
    lo = std::max(lo, 0);
    hi = std::min(hi, srcLen);
    w.clear();
    double sum = 0;
    for (int j = lo; j < hi; ++j) {
      const double k = catmullRom((j + 0.5 - center) / widen);
      w.push_back(static_cast<float>(k));
      sum += k;
    }
    // Trim the zero weights at the ends: they only cost multiplications.
    size_t first = 0, last = w.size();
    while (first < last && w[first] == 0) ++first;
    while (last > first && w[last - 1] == 0) --last;
    if (first == last) {  // cannot happen for a sane scale; keep the nearest sample
      w.assign(1, 1.0f);
      return std::clamp(static_cast<int>(center), 0, srcLen - 1);
    }
    w.erase(w.begin() + static_cast<std::ptrdiff_t>(last), w.end());
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(first));
    const float inv = static_cast<float>(1.0 / sum);
    for (float& x : w) x *= inv;
    return lo + static_cast<int>(first);
  }
};

// Horizontal taps of every output column, computed once and used for every row;
// for absurdly wide pictures they are computed per column instead, to keep
// memory bounded by the picture itself.
struct RowTaps {
  static constexpr size_t kBudget = size_t(4) << 20;  // weights kept at most
  const Axis& axis;
  int dstLen;
  bool kept = false;
  std::vector<int> start, count;
  std::vector<size_t> offset;
  std::vector<float> weights, scratch;

  RowTaps(const Axis& a, int dst) : axis(a), dstLen(dst) {
    if (static_cast<size_t>(dst) * static_cast<size_t>(a.maxTaps()) > kBudget) return;
    kept = true;
    start.resize(dst);
    count.resize(dst);
    offset.resize(dst);
    for (int i = 0; i < dst; ++i) {
      start[i] = a.taps(i, scratch);
      count[i] = static_cast<int>(scratch.size());
      offset[i] = weights.size();
      weights.insert(weights.end(), scratch.begin(), scratch.end());
    }
  }

  // The taps of column i: first source index, weights, count.
  int get(int i, const float*& w, int& n) {
    if (kept) {
      w = weights.data() + offset[i];
      n = count[i];
      return start[i];
    }
    const int s = axis.taps(i, scratch);
    w = scratch.data();
    n = static_cast<int>(scratch.size());
    return s;
  }
};

}  // namespace

PictureFormat sniffPicture(std::string_view b) noexcept {
  if (b.size() >= 3 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8 && uint8_t(b[2]) == 0xFF) return PictureFormat::jpeg;
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return PictureFormat::png;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return PictureFormat::webp;
  return PictureFormat::unknown;
}

namespace {

// sourceW/H: the picture's own size, larger than out's when a JPEG was
// decoded at a DCT scale.
std::string decodeAny(std::string_view bytes, Pixels& out, FitRule fit, uint64_t budget, int& sourceW,
                      int& sourceH) {
  out = Pixels{};
  sourceW = sourceH = 0;
  std::string err;
  switch (sniffPicture(bytes)) {
    case PictureFormat::jpeg: err = decodeJPEG(bytes, out, fit, budget, sourceW, sourceH); break;
    case PictureFormat::png: err = decodePNG(bytes, out, fit, budget, sourceW, sourceH); break;
    case PictureFormat::webp: err = decodeWebP(bytes, out, fit, budget, sourceW, sourceH); break;
    case PictureFormat::unknown: return "not a JPEG, PNG or WebP picture";
  }
  if (!err.empty()) {
    out = Pixels{};
    return err;
  }
  if (sourceW <= 0) {  // a decoder that failed early may leave it unset
    sourceW = out.width;
    sourceH = out.height;
  }
  premultiply(out);
  return {};
}

}  // namespace

int jpegReduction(int width, int height, int targetW, int targetH) noexcept {
  // Twice the target keeps the resampler's widened kernel doing the real
  // filtering: the scaled IDCT only drops detail the resampler would remove
  // anyway, so the result stays close to decoding in full. 1/8 is not used:
  // it keeps nothing but each block's average, a box filter on the 8-pixel
  // grid, and fine text then comes out 1.3 to 1.5 grey levels off on average
  // where 1/4 stays near half a level. Little is lost: under the pixel limit it
  // could only ever apply to pictures over twice as wide as tall.
  for (int denom : {4, 2}) {
    if (reduced(width, denom) >= 2 * static_cast<int64_t>(targetW) &&
        reduced(height, denom) >= 2 * static_cast<int64_t>(targetH)) {
      return denom;
    }
  }
  return 1;
}

std::string decodePicture(std::string_view bytes, Pixels& out, uint64_t budget) {
  int w = 0, h = 0;
  return decodeAny(bytes, out, nullptr, budget, w, h);
}

std::string decodeFitted(std::string_view bytes, FitRule fit, Pixels& out) {
  int sourceW = 0, sourceH = 0;
  if (std::string err = decodeAny(bytes, out, fit, kDecodeBudget, sourceW, sourceH); !err.empty()) return err;
  if (out.width <= 0 || out.height <= 0) return {};
  // The target comes from the picture's own size: truncating arithmetic on
  // a DCT-reduced size could land a pixel off.
  const auto [w, h] = fit(sourceW, sourceH);
  if (w <= 0 || h <= 0) {
    out = Pixels{};
    return "no size to fit the picture into";
  }
  if (w != out.width || h != out.height) out = resampleCatmullRom(out, w, h);
  return {};
}

Pixels resampleCatmullRom(const Pixels& src, int width, int height) {
  Pixels dst;
  if (src.width <= 0 || src.height <= 0 || width <= 0 || height <= 0) return dst;
  dst.width = width;
  dst.height = height;
  dst.data.resize(static_cast<size_t>(width) * height * 4);

  const Axis ax(src.width, width), ay(src.height, height);
  RowTaps cols(ax, width);
  const size_t rowFloats = static_cast<size_t>(width) * 4;

  // Rows are resized horizontally once each into a ring of the last few,
  // which is all the vertical pass ever needs: output rows consume source
  // rows in increasing order.
  const int ringRows = ay.maxTaps();
  std::vector<float> ring(rowFloats * ringRows);
  std::vector<float> line(static_cast<size_t>(src.width) * 4);
  std::vector<float> acc(rowFloats);
  std::vector<float> wy;
  int nextRow = 0;

  auto resizeRow = [&](int y) {
    const uint8_t* s = src.data.data() + static_cast<size_t>(y) * src.width * 4;
    for (size_t i = 0; i < line.size(); ++i) line[i] = s[i];
    float* d = ring.data() + static_cast<size_t>(y % ringRows) * rowFloats;
    for (int x = 0; x < width; ++x) {
      const float* w;
      int n;
      const float* p = line.data() + static_cast<size_t>(cols.get(x, w, n)) * 4;
#if defined(__GNUC__)
      // One pixel is one 4-lane vector: a tap is a single multiply-add.
      typedef float v4 __attribute__((vector_size(16)));
      v4 acc = {0, 0, 0, 0};
      for (int k = 0; k < n; ++k, p += 4) {
        v4 px;
        std::memcpy(&px, p, sizeof px);
        acc += w[k] * px;
      }
      std::memcpy(d + x * 4, &acc, sizeof acc);
#else
      float r = 0, g = 0, b = 0, a = 0;
      for (int k = 0; k < n; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
        a += w[k] * p[3];
      }
      d[x * 4 + 0] = r;
      d[x * 4 + 1] = g;
      d[x * 4 + 2] = b;
      d[x * 4 + 3] = a;
#endif
    }
  };

  for (int y = 0; y < height; ++y) {
    const int top = ay.taps(y, wy);
    const int n = static_cast<int>(wy.size());
    for (; nextRow < top + n; ++nextRow) {
      if (nextRow >= top) resizeRow(nextRow);
    }
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int k = 0; k < n; ++k) {
      const float w = wy[k];
      const float* r = ring.data() + static_cast<size_t>((top + k) % ringRows) * rowFloats;
      float* a = acc.data();
      for (size_t i = 0; i < rowFloats; ++i) a[i] += w * r[i];
    }
    uint8_t* out = dst.data.data() + static_cast<size_t>(y) * rowFloats;
    for (size_t i = 0; i < rowFloats; ++i) {
      const float v = acc[i];
      out[i] = v <= 0 ? 0 : v >= 255 ? 255 : static_cast<uint8_t>(v + 0.5f);
    }
  }
  return dst;
}

namespace {

bool jpegEncodeInto(JpegErr& err, jpeg_compress_struct& cinfo, const Pixels& px, int quality, unsigned char** buf,
                    unsigned long* size) {
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = static_cast<JDIMENSION>(px.width);
  cinfo.image_height = static_cast<JDIMENSION>(px.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = TRUE;  // smaller files, still baseline
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(px.width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row = const_cast<JSAMPROW>(px.data.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::string encodeJPEG(const Pixels& px, int quality, std::string& out) {
  if (px.width <= 0 || px.height <= 0 || px.data.size() != static_cast<size_t>(px.width) * px.height * 4) {
    return "no pixels to encode";
  }
  JpegErr err;
  initErr(err);
  jpeg_compress_struct cinfo;
  cinfo.err = &err.pub;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool ok = jpegEncodeInto(err, cinfo, px, quality, &buf, &size);
  if (ok) out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return ok ? std::string() : std::string("JPEG: ") + err.message;
}

}  // namespace vantro
