// Reply datagrams come from anyone on the LAN: the reply check must survive
// any bytes, and whatever it accepts must be a usable Core.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "sources/roon/sood.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<std::string> local = {"10.0.0.1", "192.168.1.20"};
  const std::string_view d(reinterpret_cast<const char*>(data), size);
  auto core = vantro::soodParse(d, "192.168.1.7", local);
  if (!core) return 0;
  if (size <= 6 || d.substr(0, 4) != "SOOD" || d[4] != 2 || d[5] != 'R') __builtin_trap();
  if (core->UniqueID.empty() || core->Name.empty() || core->Host.empty() || core->Port <= 0) __builtin_trap();
  if (local.contains(core->Host)) __builtin_trap();
  return 0;
}
