#include "platform/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vantro {
namespace {

struct Sink {
  std::string* body;
  size_t limit;
  bool truncated = false;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  const size_t room = sink->limit - std::min(sink->limit, sink->body->size());
  if (len > room) {
    sink->body->append(data, room);
    sink->truncated = true;
    return 0;  // stop the transfer: nothing past the cap is wanted
  }
  sink->body->append(data, len);
  return len;
}

}  // namespace

HttpGetResult httpGet(const std::string& url, const std::map<std::string, std::string>& headers,
                      std::chrono::milliseconds timeout, size_t maxBytes) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpGetResult result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = "could not start an HTTP request";
    return result;
  }
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listGuard(list, curl_slist_free_all);

  Sink sink{&result.body, maxBytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Every peer is on the local network: a proxy from the environment would
  // carry the Plex token and loopback probes off the machine.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // No redirects: custom headers such as X-Plex-Token would follow them to any host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  result.truncated = sink.truncated;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  if (char* ct = nullptr; curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) result.contentType = ct;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    result.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  }
  return result;
}

}  // namespace vantro
