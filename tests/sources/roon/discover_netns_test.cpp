// A discovery pass over real sockets. It multicasts and broadcasts, so it
// runs only when the namespace test (tests/e2e/test_sood.py) starts this
// binary inside a private network namespace and names the listen time in
// VANTRO_SOOD_DRIVE_MS; everywhere else it is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "sources/roon/sood.h"

namespace vantro {
namespace {

TEST(SoodNetns, Discover) {
  const char* ms = std::getenv("VANTRO_SOOD_DRIVE_MS");
  if (!ms) GTEST_SKIP() << "runs only inside the namespaces of the SOOD end-to-end test";

  // The namespaces hold 10.77.0.0/16 addresses only; anything else means we
  // are on a real network and must stay quiet.
  const auto ifaces = lanInterfaces();
  for (const auto& li : ifaces) {
    ASSERT_EQ(li.addr.to_uint() >> 16, (10u << 8) | 77u) << "refusing to discover on " << li.name << " " << li.addr;
  }
  std::cout << "interfaces " << ifaces.size() << std::endl;

  boost::asio::io_context io;
  std::vector<soodCore> cores;
  bool finished = false;
  // Two threads, so the pass's own strand is what keeps its state consistent.
  boost::asio::co_spawn(io, soodDiscover(std::chrono::milliseconds(std::atoi(ms))),
                        [&](std::exception_ptr e, std::vector<soodCore> got) {
                          ASSERT_FALSE(e);
                          cores = std::move(got);
                          finished = true;
                        });
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  ASSERT_TRUE(finished);
  for (const auto& c : cores) {
    nlohmann::json j{{"id", c.UniqueID}, {"host", c.Host}, {"name", c.Name}, {"port", c.Port}};
    std::cout << "core " << j.dump() << std::endl;
  }
}

}  // namespace
}  // namespace vantro
