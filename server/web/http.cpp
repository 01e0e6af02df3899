#include "web/http.h"

#include <boost/beast/http/status.hpp>

#include "util/text.h"

namespace vantro {

namespace {

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Written by hand: heads are on the hottest path of the program, and Beast's
// general serializer allocates for every field.
std::string responseHead(const HttpAnswer& a, std::optional<size_t> length, unsigned version, bool keepAlive) {
  namespace http = boost::beast::http;
  std::string h;
  h.reserve(192);
  h.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  h.append(std::to_string(a.status)).push_back(' ');
  h.append(http::obsolete_reason(static_cast<http::status>(a.status))).append("\r\n");
  for (const auto& [k, v] : kCommonHeaders) h.append(k).append(": ").append(v).append("\r\n");
  h.append("Content-Type: ").append(a.contentType).append("\r\n");
  if (!a.etag.empty()) h.append("ETag: ").append(a.etag).append("\r\n");
  if (a.retryAfter > 0) h.append("Retry-After: ").append(std::to_string(a.retryAfter)).append("\r\n");
  // A 304 has no body, and a length would have to be that of the full answer.
  if (length && a.status != 304) h.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
  if (version >= 11 && !keepAlive) h.append("Connection: close\r\n");
  if (version < 11 && keepAlive) h.append("Connection: keep-alive\r\n");
  h.append("\r\n");
  return h;
}

std::string_view HttpRequest::header(std::string_view name) const { return findHeader(name).value_or(""); }

std::optional<std::string_view> HttpRequest::findHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return std::nullopt;
}

bool percentDecode(std::string_view text, std::string& out, bool plusAsSpace) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::map<std::string, std::string> parseQuery(std::string_view raw) {
  std::map<std::string, std::string> q;
  std::string key, value;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!percentDecode(k, key, true) || !percentDecode(v, value, true)) continue;
    q.insert_or_assign(lowerCased(key), value);
  }
  return q;
}

std::pair<std::string, std::string_view> splitTarget(std::string_view target) {
  // An absolute-form target names the scheme and host before the path.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && equalFoldASCII(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
      break;
    }
  }
  const size_t qm = target.find('?');
  std::string_view rawPath = target.substr(0, qm);
  std::string_view rawQuery = qm == std::string_view::npos ? std::string_view{} : target.substr(qm + 1);
  std::string path;
  if (!percentDecode(rawPath, path, false)) path.assign(rawPath);
  // One character appended rather than a string assigned: GCC 12 cannot
  // prove the length of an assignment after the decoder's writes in range.
  if (path.empty()) path.push_back('/');
  return {std::move(path), rawQuery};
}

std::optional<int64_t> commandValue(std::string_view text) noexcept { return parseDecimal(text); }

int historyLimit(std::string_view text) noexcept {
  const int64_t n = parseDecimalClamped(text).value_or(0);
  if (n <= 0) return 20;  // also every text that is not a number
  if (n > 200) return 200;
  return static_cast<int>(n);
}

}  // namespace vantro
