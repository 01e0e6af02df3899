#pragma once
// Reading one HTTP request from the bytes of a connection, held to limits.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "web/http.h"

namespace vantro {

// What one request may bring. The head (request line and fields) is counted
// as a whole, however it arrives; a body is kept only where a route reads
// one, and any other body is allowed a few bytes.
inline constexpr size_t kMaxRequestHead = 64 * 1024;
inline constexpr size_t kMaxRequestFields = 100;
inline constexpr size_t kMaxSettingsBody = 64 * 1024;
inline constexpr size_t kMaxOtherBody = 4 * 1024;

// Reads one request from bytes as they arrive and holds it to the limits
// above. Trailer fields are refused, and so is a transfer coding list that
// does not end in chunked: the end of such a body cannot be told.
class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes what it can from the front of data, all bytes received and not yet
  // used, and returns how many it used. What follows the request is left for
  // the next one. Call again with more bytes while neither done nor refused.
  size_t feed(std::string_view data);
  bool done() const noexcept;
  // The status that refuses the request (400, 413, 431 or 501), 0 while none.
  int refusal() const noexcept;

  // The request, once done.
  HttpRequest& request() noexcept;
  unsigned version() const noexcept;  // 10 or 11; 11 before the request line
  bool keepAlive() const noexcept;
  bool isHead() const noexcept;
  // The method and path (no query) of the request, cut short, for a log line.
  std::string logName() const;

 private:
  struct Parser;
  std::unique_ptr<Parser> p_;
};

}  // namespace vantro
