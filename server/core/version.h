/*
 * Holds compile-time strings for the program's version, name and web address.
 */
#pragma once
#include <string_view>

namespace vantro {
inline constexpr std::string_view kVersion = "1.2.4";
inline constexpr std::string_view kAppName = "Vantro Server";
inline constexpr std::string_view kWebAddress = "https://vantro.app";
}  // namespace vantro
