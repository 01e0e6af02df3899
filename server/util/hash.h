#pragma once
// The one hash of the program: names covers and tags answers.
#include <cstdint>
#include <string_view>

namespace vantro {

inline constexpr uint64_t kFnvOffset = 14695981039346656037ull;

// 64-bit FNV-1a of bytes, continued from h.
constexpr uint64_t fnv1aMore(uint64_t h, std::string_view bytes) noexcept {
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// 64-bit FNV-1a of bytes.
constexpr uint64_t fnv1a(std::string_view bytes) noexcept { return fnv1aMore(kFnvOffset, bytes); }

}  // namespace vantro
