// Feeds arbitrary bytes to the cover normaliser (decoders, scaler, encoder).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "artwork/artwork_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantro::normalizeImage(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
