// Cover normalisation: the whole path (decode, fit, Catmull-Rom, baseline JPEG)
// on the sizes covers come in, and its steps apart. Inputs are drawn here.
// VANTRO_IMAGE_FILES (paths joined by ':') adds one benchmark per file, for a
// side-by-side run against other tools on the same files; VANTRO_IMAGE_SAVE
// names a file to write the drawn 3000 x 3000 JPEG to, so other tools can be
// timed on exactly the picture measured here.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "artwork/artwork_store.h"
#include "artwork/image.h"
#include "support/pictures.h"

namespace {

using vantro::Pixels;

// A picture with smooth areas, edges and some grain, like a photographed cover.
std::vector<uint8_t> drawn(int w, int h, bool alpha) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>(seed >> 28) - 8;
      const double dx = x - w / 2.0, dy = y - h / 2.0, r = std::sqrt(dx * dx + dy * dy) / w;
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const bool disc = r < 0.3;
      p[0] = static_cast<uint8_t>(std::clamp((disc ? 220 : x * 255 / w) + grain, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp((disc ? 40 : y * 255 / h) + grain, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(((x / 37 + y / 53) % 2 ? 180 : 60) + grain, 0, 255));
      p[3] = alpha ? static_cast<uint8_t>(r < 0.45 ? 255 : r < 0.5 ? 128 : 0) : 255;
    }
  return px;
}

std::string jpegOf(int w, int h) {
  Pixels p{w, h, drawn(w, h, false)};
  std::string out;
  vantro::encodeJPEG(p, 92, out);
  return out;
}

std::string pngOf(int w, int h) { return vantro::pictures::encodePNG(w, h, drawn(w, h, true)); }

std::string webpOf(int w, int h) { return vantro::pictures::encodeWebP(w, h, drawn(w, h, false), 85); }

const std::string& jpeg3000() {
  static const std::string s = jpegOf(3000, 3000);
  return s;
}

void normalize(benchmark::State& state, const std::string& in) {
  size_t outBytes = 0;
  for (auto _ : state) {
    auto out = vantro::normalizeImage(in);
    if (!out) {
      state.SkipWithError("picture refused");
      return;
    }
    outBytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["in_KiB"] = static_cast<double>(in.size()) / 1024;
  state.counters["out_KiB"] = static_cast<double>(outBytes) / 1024;
}

void BM_Normalize_JPEG_3000x3000(benchmark::State& s) { normalize(s, jpeg3000()); }

// The same cover through the full-size decode that a DCT scale now spares it:
// decode every pixel, then resample and encode as normalizeImage does.
void BM_Normalize_JPEG_3000x3000_FullDecode(benchmark::State& s) {
  size_t outBytes = 0;
  for (auto _ : s) {
    Pixels p;
    if (!vantro::decodePicture(jpeg3000(), p).empty()) {
      s.SkipWithError("picture refused");
      return;
    }
    const auto [w, h] = vantro::fitSize(p.width, p.height);
    p = vantro::resampleCatmullRom(p, w, h);
    std::string out;
    vantro::encodeJPEG(p, 86, out);
    outBytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  s.counters["out_KiB"] = static_cast<double>(outBytes) / 1024;
}
void BM_Normalize_PNG_alpha_1200x1200(benchmark::State& s) {
  static const std::string in = pngOf(1200, 1200);
  normalize(s, in);
}
void BM_Normalize_WebP_1000x1000(benchmark::State& s) {
  static const std::string in = webpOf(1000, 1000);
  normalize(s, in);
}

void BM_Step_DecodeJPEG_3000x3000(benchmark::State& s) {
  for (auto _ : s) {
    Pixels p;
    vantro::decodePicture(jpeg3000(), p);
    benchmark::DoNotOptimize(p.data.data());
  }
}

void BM_Step_Resample_3000_to_640(benchmark::State& s) {
  static const Pixels src = [] {
    Pixels p;
    vantro::decodePicture(jpeg3000(), p);
    return p;
  }();
  for (auto _ : s) {
    Pixels p = vantro::resampleCatmullRom(src, 640, 640);
    benchmark::DoNotOptimize(p.data.data());
  }
}

void BM_Step_EncodeJPEG_640x640(benchmark::State& s) {
  static const Pixels src{640, 640, drawn(640, 640, false)};
  for (auto _ : s) {
    std::string out;
    vantro::encodeJPEG(src, 86, out);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_Normalize_JPEG_3000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Normalize_JPEG_3000x3000_FullDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Normalize_PNG_alpha_1200x1200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Normalize_WebP_1000x1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step_DecodeJPEG_3000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step_Resample_3000_to_640)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step_EncodeJPEG_640x640)->Unit(benchmark::kMillisecond);

const bool kSaved = [] {
  const char* path = std::getenv("VANTRO_IMAGE_SAVE");
  if (!path) return false;
  std::ofstream(path, std::ios::binary) << jpeg3000();
  return true;
}();

// Files named by VANTRO_IMAGE_FILES, one benchmark each, registered before main runs.
const int kFiles = [] {
  const char* list = std::getenv("VANTRO_IMAGE_FILES");
  if (!list) return 0;
  std::stringstream paths(list);
  std::string path;
  int n = 0;
  while (std::getline(paths, path, ':')) {
    if (path.empty()) continue;
    std::ifstream f(path, std::ios::binary);
    auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    benchmark::RegisterBenchmark(("BM_File/" + path.substr(path.rfind('/') + 1)).c_str(),
                                 [bytes](benchmark::State& s) { normalize(s, *bytes); })
        ->Unit(benchmark::kMillisecond);
    ++n;
  }
  return n;
}();

}  // namespace
