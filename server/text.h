#pragma once
// Text helpers shared by the units that read outside input.
#include <string_view>

namespace vantro {

// s without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
constexpr std::string_view trimSpace(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace vantro
