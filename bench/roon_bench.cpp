// The Roon source's hot paths: parsing a large "Changed" message, applying
// it to the zone table, and mapping the followed zone to a Track.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "sources/roon/roon_impl.h"

namespace {

using json = nlohmann::json;

// Stands in for a connection to the core: whatever the client writes is dropped, so attach needs
// no network.
class discardConn : public vantro::roonConn {
 public:
  void write(std::string) override {}
};

json zoneObject(int i, const char* state) {
  // Adding 100000 keeps the number at six digits, so ids have one length: i = 37 gives
  // "1601100037" and then the fixed tail.
  const std::string id = "1601" + std::to_string(100000 + i) + "e8a7b2c4d5f60718293a4b5c6d7e8f90";
  // In these nested lists a list of key and value pairs becomes an object; the extra braces around
  // the output make "outputs" an array holding one object.
  return {{"zone_id", id},
          {"display_name", "Zone " + std::to_string(i)},
          {"state", state},
          {"queue_items_remaining", 12},
          {"outputs",
           {{{"output_id", "out-" + id},
             {"display_name", "Output " + std::to_string(i)},
             {"volume", {{"type", "db"}, {"min", -80}, {"max", 0}, {"value", -23.5}, {"step", 0.5}}}}}},
          {"now_playing",
           {{"seek_position", 42.0},
            {"length", 245.0},
            {"image_key", "9a8b7c6d5e4f3a2b1c0d" + std::to_string(i)},
            {"one_line", {{"line1", "A Rather Long Song Title - Some Artist / Another Artist"}}},
            {"two_line", {{"line1", "A Rather Long Song Title"}, {"line2", "Some Artist / Another Artist"}}},
            {"three_line",
             {{"line1", "A Rather Long Song Title"},
              {"line2", "Some Artist / Another Artist"},
              {"line3", "The Album With A Long Name (Deluxe Edition)"}}}}}};
}

// A "Changed" message of about 100 kB: zones_changed records until the size is reached.
std::string changedMessage(std::string* bodyOut = nullptr) {
  json changed = json::array();
  std::string body;
  for (int i = 0; body.size() < 100 * 1024; ++i) {
    changed.push_back(zoneObject(i, i % 3 ? "paused" : "playing"));
    // Measuring the size means serialising the whole array again, so it is done only after 16, 32,
    // 48 zones and so on. The message therefore ends on a multiple of 16 zones, at or a little
    // above 100 KiB.
    if (i % 16 == 15) body = json{{"zones_changed", changed}}.dump();
  }
  body = json{{"zones_changed", changed}}.dump();
  if (bodyOut) *bodyOut = body;
  json parsed = json::parse(body);
  return vantro::encodeMOO("MOO/1 CONTINUE Changed", "2", &parsed);
}

void BM_ParseMOO_Changed100k(benchmark::State& state) {
  const std::string msg = changedMessage();
  for (auto _ : state) {
    auto m = vantro::parseMOO(msg);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_ParseMOO_Changed100k);

// The whole road of a change inside the client: parse, decode, apply.
void BM_ZonesMessage_Changed100k(benchmark::State& state) {
  // Never run here, so handlers queued on it do not execute; the benchmark calls the client
  // directly on its own thread.
  boost::asio::io_context io;
  auto impl = std::make_shared<vantro::RoonClient::Impl>(io, "/nonexistent-vantro-bench", std::chrono::seconds(0));
  std::string body;
  const std::string msg = changedMessage(&body);
  for (auto _ : state) {
    // The same message is applied on each pass, so from the second pass on the zones receive
    // values they were already sent.
    auto m = vantro::parseMOO(msg);
    impl->zonesMessage(impl->runID, m->Name, m->Body);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_ZonesMessage_Changed100k);

void BM_Track_50Zones(benchmark::State& state) {
  boost::asio::io_context io;
  auto impl = std::make_shared<vantro::RoonClient::Impl>(io, "/nonexistent-vantro-bench", std::chrono::seconds(300));
  impl->attach(impl->runID, std::make_shared<discardConn>(), "http://192.168.1.5:9330");
  impl->coreName = "Bench Core";
  json zones = json::array();
  // Only zone 37 is playing; the other 49 are paused.
  for (int i = 0; i < 50; ++i) zones.push_back(zoneObject(i, i == 37 ? "playing" : "paused"));
  // Sends all 50 zones before the loop starts, so that only the mapping to a Track is timed.
  impl->zonesMessage(impl->runID, "Subscribed", json{{"zones", zones}}.dump());
  // Argument 0 asks with an empty name, argument 1 for the last zone made, written in lower case
  // although its display name is "Zone 49".
  const std::string name = state.range(0) ? "zone 49" : "";
  for (auto _ : state) {
    auto tr = impl->Track(name);
    benchmark::DoNotOptimize(tr);
  }
}
BENCHMARK(BM_Track_50Zones)->Arg(0)->Arg(1);

}  // namespace
