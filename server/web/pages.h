#pragma once
// The pages, compiled into the program as constant bytes.
#include <string_view>

namespace vantro {

// The constant bytes of an embedded page by file name ("settings.html"), empty if absent.
std::string_view page(std::string_view name) noexcept;

}  // namespace vantro
