#pragma once
// The transport-neutral request and answer that the listener hands to the
// routes, and the reading of request targets and values.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/text.h"
#include <vector>

#include "util/json.h"

namespace vantro {

inline constexpr std::string_view kJSONType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
inline constexpr std::string_view kJPEGType = "image/jpeg";
inline constexpr std::string_view kEventStreamType = "text/event-stream";

// Headers that every answer carries, refusals included.
inline constexpr std::pair<std::string_view, std::string_view> kCommonHeaders[] = {
    {"Cache-Control", "no-store"},
    {"Access-Control-Allow-Origin", "*"},
    {"Server", "Vantro"},
    // No answer is ever to be read as another type than the one it names.
    {"X-Content-Type-Options", "nosniff"}};

// Query values of a request: keys lower-cased, the last value of a key kept.
using Query = std::map<std::string, std::string>;

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target: path and query
  std::string peer;    // host part of the peer's address, as the socket reports it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without regard to case), or "".
  std::string_view header(std::string_view name) const;
  // The same, telling an absent header from an empty one.
  std::optional<std::string_view> findHeader(std::string_view name) const;
};

class Deferred;

struct HttpAnswer {
  int status = 200;
  std::string_view contentType = kJSONType;
  std::string body;                          // owned bytes, or
  std::shared_ptr<const std::string> shared; // bytes shared with a cache, or
  std::string_view fixed;                    // constant bytes of the program
  std::string etag;                          // the ETag header's value, when not empty
  int retryAfter = 0;                        // seconds for a Retry-After header, when positive
  bool close = false;                        // end the connection after this answer
  // When set, the listener hands the connection to it instead of writing
  // this answer (an event stream, a long poll).
  std::shared_ptr<Deferred> deferred;

  std::string_view bytes() const noexcept {
    if (shared) return *shared;
    if (!fixed.empty()) return fixed;
    return body;
  }
};

// The status line and headers of answer a to a request of HTTP version
// (10 or 11), ending in the blank line. length is that of the body, or
// nothing for a body that ends with the connection (an event stream).
std::string responseHead(const HttpAnswer& a, std::optional<size_t> length, unsigned version, bool keepAlive);

// Percent-decodes text; "+" becomes a space only when plusAsSpace. False when
// a "%" is not followed by two hexadecimal digits.
bool percentDecode(std::string_view text, std::string& out, bool plusAsSpace);

// The query dictionary of a raw query string (the part after "?"): form
// decoding, pairs that cannot be decoded dropped, keys lower-cased, the last
// value of a key kept.
std::map<std::string, std::string> parseQuery(std::string_view rawQuery);

// The path (percent-decoded; kept raw when it cannot be decoded) and the raw
// query of a request target, in origin or absolute form.
std::pair<std::string, std::string_view> splitTarget(std::string_view target);

// A transport command's value: a decimal whole number with an optional sign,
// nothing when the text is empty, malformed or out of range.
std::optional<int64_t> commandValue(std::string_view text) noexcept;

// The history route's limit: 20 when absent, malformed, 0 or negative; at most 200.
int historyLimit(std::string_view text) noexcept;

}  // namespace vantro
