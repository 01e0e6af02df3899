#include "platform/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>

namespace vantro {
namespace {

// libcurl and the TLS, Kerberos and LDAP libraries behind it are about half of
// the process's memory and start-up time, yet many installations never make an
// outgoing request (no Plex, no Roon artwork). So the library is loaded on the
// first request instead of by the program loader.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why the library is unusable; empty when loaded
};

template <typename F>
bool bind(void* lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

const Curl& curl() {
  static const Curl c = [] {
    Curl c;
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      c.error = std::string("could not load libcurl: ") + (why ? why : "unknown error");
      return c;
    }
    // The handle is kept for the life of the process: libcurl cannot be unloaded safely.
    bool ok = bind(lib, c.global_init, "curl_global_init") && bind(lib, c.easy_init, "curl_easy_init") &&
              bind(lib, c.easy_cleanup, "curl_easy_cleanup") && bind(lib, c.easy_setopt, "curl_easy_setopt") &&
              bind(lib, c.easy_perform, "curl_easy_perform") && bind(lib, c.easy_getinfo, "curl_easy_getinfo") &&
              bind(lib, c.easy_strerror, "curl_easy_strerror") && bind(lib, c.slist_append, "curl_slist_append") &&
              bind(lib, c.slist_free_all, "curl_slist_free_all");
    if (!ok) {
      c.error = "could not load libcurl: a function is missing";
      return c;
    }
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) c.error = "could not start libcurl";
    return c;
  }();
  return c;
}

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
  HttpGetResult result;
  const Curl& lib = curl();
  if (!lib.error.empty()) {
    result.error = lib.error;
    return result;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(lib.easy_init(), lib.easy_cleanup);
  if (!easy) {
    result.error = "could not start an HTTP request";
    return result;
  }
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = lib.slist_append(list, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listGuard(list, lib.slist_free_all);

  Sink sink{&result.body, maxBytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  lib.easy_setopt(h, CURLOPT_URL, url.c_str());
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, list);
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Every peer is on the local network: a proxy from the environment would
  // carry the Plex token and loopback probes off the machine.
  lib.easy_setopt(h, CURLOPT_NOPROXY, "*");
  // No redirects: custom headers such as X-Plex-Token would follow them to any host.
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = lib.easy_perform(h);
  result.truncated = sink.truncated;
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  if (char* ct = nullptr; lib.easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) result.contentType = ct;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    result.error = errbuf[0] ? errbuf : lib.easy_strerror(rc);
  }
  return result;
}

}  // namespace vantro
