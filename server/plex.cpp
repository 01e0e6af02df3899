#include "plex.h"

namespace vantro {

struct PlexSource::Impl {};
PlexSource::PlexSource(boost::asio::thread_pool&, std::chrono::milliseconds) : impl_(std::make_shared<Impl>()) {}
PlexSource::~PlexSource() = default;
void PlexSource::Fetch(std::string, std::string, std::string, std::function<void(vantro::Track)>) {}

}  // namespace vantro
