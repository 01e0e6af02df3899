#pragma once
// The Linux host's interface table reader, open to tests with a made-up table.
#include <functional>
#include <string>
#include <vector>

#include "platform/host.h"

struct ifaddrs;

namespace vantro {

// The lanInterfaces selection over a given interface table (a getifaddrs
// list, or a hand-made one in tests); entries keep the table's order.
std::vector<lanIface> lanInterfacesFrom(const ::ifaddrs* list);

// Whether an interface that is up, not loopback and able to multicast is in
// the table: without one, neither Roon's discovery nor the announcement can
// reach the LAN (a container on a bridge-less or isolated network).
bool multicastReachesLAN(const ::ifaddrs* list);

// platformName over a given environment and file test.
std::string platformNameFrom(const EnvLookup& env, const std::function<bool(const char* path)>& exists);

// Whether the process runs in a container (docker, podman or the like).
bool inContainer();

// Why the process cannot create files in dir ("" when it can).
std::string unwritableReason(const std::string& dir);

// As a container's own program (PID 1), the line that ends the start when
// the data folder cannot be written; "" elsewhere, or when it can.
std::string containerDataRefusal(const std::string& dir);

}  // namespace vantro
