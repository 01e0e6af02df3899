#pragma once
// Outgoing HTTP and HTTPS (libcurl on Linux, WinHTTP on Windows). Blocking:
// call it from the work pool, never from an I/O thread. HTTPS peers are
// checked against the system's certificate store.
#include <chrono>
#include <map>
#include <string>

namespace vantro {

struct HttpGetResult {
  std::string error;       // transport error text; empty when an answer arrived
  long status = 0;         // HTTP status of the answer
  std::string body;        // at most maxBytes bytes of the body
  bool truncated = false;  // the body was longer than maxBytes
  std::string contentType;
};

// GET url with the given request headers and an overall time limit.
HttpGetResult httpGet(const std::string& url, const std::map<std::string, std::string>& headers,
                      std::chrono::milliseconds timeout, size_t maxBytes);

}  // namespace vantro
