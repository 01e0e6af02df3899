// Folds arbitrary bytes to ASCII and checks what the folding promises: only
// ASCII comes out, ASCII input is kept, and folding twice changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/track.h"
#include "util/json.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = vantro::toASCII(in);
  bool inASCII = true;
  for (char c : in) inASCII = inASCII && static_cast<unsigned char>(c) < 0x80;
  for (char c : out)
    if (static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
  if (inASCII && out != in) __builtin_trap();
  if (vantro::toASCII(out) != out) __builtin_trap();

  // The feed's string writer must agree with the API's JSON writer byte for byte.
  std::string mine;
  vantro::appendJSONString(mine, in);
  if (mine != nlohmann::json(std::string(in)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
    __builtin_trap();
  // Case helpers must not crash on broken text, and lower-casing keeps equality without case.
  if (!vantro::equalFold(in, vantro::lowerCased(in)) && inASCII) __builtin_trap();
  return 0;
}
