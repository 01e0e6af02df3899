/*
 * Answers the Roon client's interface with fixed results: Start, Stop and the setters ignore their
 * arguments, the status is "Off" and the zone list is empty. Control returns the same message for
 * whatever action it gets, and Impl holds no state.
 */
#include "roon.h"

namespace vantro {

struct RoonClient::Impl {};
RoonClient::RoonClient(boost::asio::io_context&, std::string, std::chrono::seconds) : impl_(std::make_shared<Impl>()) {}
RoonClient::~RoonClient() = default;
void RoonClient::Start(std::string, std::string) {}
void RoonClient::Stop() {}
void RoonClient::SetZone(std::string) {}
void RoonClient::SetPausedTimeout(std::chrono::seconds) {}
void RoonClient::SetFeedURL(std::string) {}
std::string RoonClient::Status() const { return "Off"; }
vantro::Track RoonClient::Track(const std::string&) const { return newTrack("roon"); }
std::vector<zoneState> RoonClient::ZoneStates() const { return {}; }
std::string RoonClient::Control(const std::string&, const std::string&, std::optional<int64_t>) { return "Not connected to Roon"; }
std::string platformName() { return "Linux"; }

}  // namespace vantro
