/*
 * Implements the cover store's interface with nothing kept behind it: wanting a cover does
 * nothing, paths and ids come back empty, image lookups give null and normalising yields no
 * picture.
 */
#include "artwork.h"

namespace vantro {

struct ArtworkStore::Impl {};
ArtworkStore::ArtworkStore(boost::asio::thread_pool&, size_t, std::chrono::milliseconds) : impl_(std::make_shared<Impl>()) {}
ArtworkStore::~ArtworkStore() = default;
void ArtworkStore::Want(const Track&) {}
std::string ArtworkStore::Path(const Track&) const { return {}; }
Image ArtworkStore::ByID(const std::string&) const { return nullptr; }
Image ArtworkStore::For(const Track&) const { return nullptr; }
std::string artID(std::string_view) { return {}; }
std::optional<std::string> normalizeImage(std::string_view) { return std::nullopt; }

}  // namespace vantro
