/*
 * Stands in for a registry on a system without one: reading, writing and removing do nothing and
 * return one fixed error text, where an empty string would mean success.
 */
#include "platform/registry.h"

namespace vantro {
namespace {

constexpr std::string_view kNoRegistry = "this system has no registry";

class NoRegistry final : public Registry {
 public:
  std::string read(std::string_view, std::string_view, RegValue&) override { return std::string(kNoRegistry); }
  std::string writeText(std::string_view, std::string_view, std::string_view) override {
    return std::string(kNoRegistry);
  }
  std::string remove(std::string_view, std::string_view) override { return std::string(kNoRegistry); }
};

}  // namespace

Registry& systemRegistry() {
  static NoRegistry reg;
  return reg;
}

}  // namespace vantro
