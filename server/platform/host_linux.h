#pragma once
// The Linux host's interface table reader, open to tests with a made-up table.
#include <vector>

#include "platform/host.h"

struct ifaddrs;

namespace vantro {

// The lanInterfaces selection over a given interface table (a getifaddrs
// list, or a hand-made one in tests); entries keep the table's order.
std::vector<lanIface> lanInterfacesFrom(const ::ifaddrs* list);

}  // namespace vantro
