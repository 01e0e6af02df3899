#pragma once
// Request handling: the transport-neutral request and answer that the
// listener hands to the App, the JSON writer of the API, the Host check and
// the list of displays that poll the server.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantro {

inline constexpr std::string_view kJSONType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
inline constexpr std::string_view kJPEGType = "image/jpeg";

// Headers that every answer carries, refusals included.
inline constexpr std::pair<std::string_view, std::string_view> kCommonHeaders[] = {
    {"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}, {"Server", "Vantro"}};

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target: path and query
  std::string peer;    // host part of the peer's address, as the socket reports it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without regard to case), or "".
  std::string_view header(std::string_view name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string_view contentType = kJSONType;
  std::string body;                          // owned bytes, or
  std::shared_ptr<const std::string> shared; // bytes shared with a cache, or
  std::string_view fixed;                    // constant bytes of the program

  std::string_view bytes() const noexcept {
    if (shared) return *shared;
    if (!fixed.empty()) return fixed;
    return body;
  }
};

// Compact JSON: no spaces, dictionary members in ascending byte order,
// <, > and & as they are, no final line end.
std::string encodeJSON(const nlohmann::json& value);

// 1 to 255 bytes of ASCII letters, digits and . - : [ ] _
bool validHost(std::string_view host) noexcept;

// The constant bytes of an embedded page by file name ("settings.html"), empty if absent.
std::string_view page(std::string_view name) noexcept;

// Every display that polled with an identification header, keyed by its
// hardware address or else its network address. Thread-safe.
class DisplayList {
 public:
  void Saw(std::string_view header, std::string_view ip);
  // Copies of the entries, each with "online"/"offline" by the 120 s rule.
  nlohmann::json List() const;

 private:
  mutable std::mutex mu;
  std::map<std::string, nlohmann::json> byID;
};

}  // namespace vantro
