// Feeds arbitrary WebSocket messages to the MOO parser and to the client's
// dispatch (answers to the Core's requests, response routing).
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sources/roon/roon_impl.h"

namespace {

class discardConn : public vantro::roonConn {
 public:
  void write(std::string message) override {
    // Whatever we answer must itself be MOO.
    if (!vantro::parseMOO(message)) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto m = vantro::parseMOO(in);
  if (m) {
    if (m->Body.size() > in.size()) __builtin_trap();
    if (!m->Service.empty() && m->Verb != "REQUEST") __builtin_trap();
    // What we parsed, written again, parses the same.
    // A request always splits at its first "/", so writing the slash back parses the same.
    std::string target = m->Verb == "REQUEST" ? m->Service + "/" + m->Name : m->Name;
    std::optional<nlohmann::json> body;
    if (!m->Body.empty()) {
      auto j = nlohmann::json::parse(m->Body, nullptr, false);
      if (!j.is_discarded()) body = std::move(j);
    }
    const std::string again = vantro::encodeMOO("MOO/1 " + m->Verb + " " + target, m->RequestID, body ? &*body : nullptr);
    auto m2 = vantro::parseMOO(again);
    if (!m2 || m2->Verb != m->Verb || m2->Name != m->Name || m2->Service != m->Service || m2->RequestID != m->RequestID)
      __builtin_trap();
  }

  // The dispatch, with one subscription waiting, not registered (so "pair" writes nothing).
  static boost::asio::io_context io;
  static auto impl = std::make_shared<vantro::RoonClient::Impl>(io, "/nonexistent-vantro-fuzz", std::chrono::seconds(0));
  auto conn = std::make_shared<discardConn>();
  impl->attach(impl->runID, conn, "http://127.0.0.1:9330");
  impl->request(conn, "com.roonlabs.transport:2/subscribe_zones", nullptr,
                [](const std::string& verb, const std::string& name, const std::string& body) {
                  impl->zonesMessage(impl->runID, name, body);
                  (void)verb;
                });
  impl->handle(conn, in);
  (void)impl->Track("");
  return 0;
}
