#include "web/request_reader.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/text.h"
#include "web/routes.h"

namespace vantro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A Beast parser that keeps what the listener needs and enforces the limits
// as the bytes come, before anything is stored.
struct RequestReader::Parser : http::basic_parser<true> {
  HttpRequest req;
  http::verb verb = http::verb::unknown;
  unsigned ver = 11;
  size_t headBytes = 0;  // bytes of the head used so far
  size_t fields = 0;
  bool headDone = false;
  bool takesBody = false;
  size_t bodyLimit = kMaxOtherBody;
  uint64_t bodyBytes = 0;
  bool sawCodings = false;
  std::string codings;  // every Transfer-Encoding value, joined by ","
  bool sawLength = false;
  int refusal = 0;

  void refuse(int status, boost::system::error_code& ec, http::error e) {
    if (!refusal) refusal = status;
    ec = e;
  }

  void on_request_impl(http::verb v, beast::string_view method, beast::string_view target, int version,
                       boost::system::error_code&) override {
    verb = v;
    ver = version >= 11 ? 11 : 10;
    req.method = std::string(method);
    req.target = std::string(target);
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    // Fields after the head are trailer fields. Nothing here reads them, and
    // refusing them before they are stored keeps their size from mattering.
    if (headDone) return refuse(400, ec, http::error::bad_field);
    if (++fields > kMaxRequestFields) return refuse(431, ec, http::error::header_limit);
    if (f == http::field::transfer_encoding) {
      sawCodings = true;
      if (!codings.empty()) codings.push_back(',');
      codings.append(value);
    }
    if (f == http::field::content_length) sawLength = true;
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(boost::system::error_code& ec) override {
    headDone = true;
    if (sawCodings) {
      // Only chunked is understood, and only as the one and final coding
      // of an HTTP/1.1 request without a Content-Length.
      std::vector<std::string> list;
      std::string_view rest = codings;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view c = rest.substr(0, comma);
        c = c.substr(0, c.find(';'));
        while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
        while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
        if (!c.empty()) list.push_back(lowerCased(c));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
      if (ver < 11 || sawLength || list.empty() || list.back() != "chunked")
        return refuse(400, ec, http::error::bad_transfer_encoding);
      if (list.size() > 1) return refuse(501, ec, http::error::bad_transfer_encoding);
    }
    // A body is kept where the route reads one, and held to what it reads.
    const size_t routeLimit = requestBodyLimit(req.method, splitTarget(req.target).first);
    takesBody = routeLimit > 0;
    bodyLimit = takesBody ? routeLimit : kMaxOtherBody;
    if (const auto n = content_length(); n && *n > bodyLimit) return refuse(413, ec, http::error::body_limit);
  }
  // Nothing is set aside for a declared length: a body that never comes costs nothing.
  void on_body_init_impl(const boost::optional<uint64_t>&, boost::system::error_code&) override {}
  size_t keep(beast::string_view data, boost::system::error_code& ec) {
    bodyBytes += data.size();
    if (bodyBytes > bodyLimit) {
      refuse(413, ec, http::error::body_limit);
      return 0;
    }
    if (takesBody) req.body.append(data.data(), data.size());
    return data.size();
  }
  size_t on_body_impl(beast::string_view data, boost::system::error_code& ec) override { return keep(data, ec); }
  void on_chunk_header_impl(uint64_t size, beast::string_view extensions, boost::system::error_code& ec) override {
    // Nothing here reads chunk extensions; a long one is a waste or an attack.
    if (extensions.size() > 1024) return refuse(400, ec, http::error::bad_chunk_extension);
    if (size > bodyLimit - std::min<uint64_t>(bodyBytes, bodyLimit)) refuse(413, ec, http::error::body_limit);
  }
  size_t on_chunk_body_impl(uint64_t, beast::string_view data, boost::system::error_code& ec) override {
    return keep(data, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

RequestReader::RequestReader() : p_(std::make_unique<Parser>()) {
  // The limits are the parser's own business only as a second line: they
  // apply to what one call sees, not to the request.
  p_->header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  p_->body_limit(kMaxSettingsBody);
  p_->eager(true);
}

RequestReader::~RequestReader() = default;

size_t RequestReader::feed(std::string_view data) {
  Parser& p = *p_;
  if (p.refusal || p.is_done()) return 0;
  boost::system::error_code ec;
  const size_t used = p.put(asio::buffer(data.data(), data.size()), ec);
  const size_t pending = data.size() - used;
  if (!p.headDone) p.headBytes += used;
  if (!ec || p.refusal) return used;
  if (ec == http::error::need_more) {
    // What is pending is the start of a line the parser waits to see whole:
    // a head field, a chunk size line or a trailer.
    if (!p.headDone && p.headBytes + pending > kMaxRequestHead) p.refusal = 431;
    else if (p.headDone && pending > kMaxRequestHead) p.refusal = 400;
    return used;
  }
  if (ec == http::error::header_limit) p.refusal = 431;
  else if (ec == http::error::body_limit) p.refusal = 413;
  else p.refusal = 400;
  return used;
}

bool RequestReader::done() const noexcept { return !p_->refusal && p_->is_done(); }
int RequestReader::refusal() const noexcept { return p_->refusal; }
HttpRequest& RequestReader::request() noexcept { return p_->req; }
unsigned RequestReader::version() const noexcept { return p_->ver; }
bool RequestReader::keepAlive() const noexcept { return p_->is_header_done() && p_->keep_alive(); }
bool RequestReader::isHead() const noexcept { return p_->verb == http::verb::head; }

std::string RequestReader::logName() const {
  const auto& r = p_->req;
  if (r.method.empty()) return "a request";
  std::string path = r.target.substr(0, std::min(r.target.find('?'), size_t{120}));
  return r.method.substr(0, 16) + " " + path;
}

// One listener and the connections it accepted.
}  // namespace vantro
