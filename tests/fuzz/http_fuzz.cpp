// Feeds arbitrary request targets, query strings, display headers and
// history files to the parsers of the request path, and arbitrary bytes, as
// a client would send them in pieces, to the listener's request reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/history.h"
#include "web/display_list.h"
#include "web/http.h"
#include "web/listener.h"

namespace {

// Reads requests one after another from the bytes, handed over in pieces
// whose size the first byte picks, until the bytes run out or one is refused.
void readRequests(std::string_view in) {
  if (in.empty()) return;
  const size_t piece = 1 + static_cast<unsigned char>(in[0]) % 64;
  in.remove_prefix(1);
  std::string pending;
  size_t at = 0;
  for (int requests = 0; requests < 64; ++requests) {
    vantro::RequestReader r;
    for (;;) {
      const size_t before = pending.size();
      const size_t used = r.feed(pending);
      if (used > before) __builtin_trap();
      pending.erase(0, used);
      if (r.done() || r.refusal() || at >= in.size()) break;
      const size_t n = std::min(piece, in.size() - at);
      pending.append(in.substr(at, n));
      at += n;
    }
    if (r.done() && r.refusal()) __builtin_trap();
    if (!r.done()) {
      const int s = r.refusal();
      if (s != 0 && s != 400 && s != 413 && s != 431 && s != 501) __builtin_trap();
      return;
    }
    const vantro::HttpRequest& req = r.request();
    if (req.headers.size() > vantro::kMaxRequestFields) __builtin_trap();
    if (req.body.size() > vantro::kMaxSettingsBody) __builtin_trap();
    if (!req.body.empty() && req.method != "POST") __builtin_trap();  // no other route keeps a body
    size_t head = req.method.size() + req.target.size();
    for (const auto& [k, v] : req.headers) head += k.size() + v.size();
    if (head > vantro::kMaxRequestHead) __builtin_trap();
    (void)r.logName();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  readRequests(in);

  auto [path, query] = vantro::splitTarget(in);
  if (path.empty()) __builtin_trap();
  for (const auto& [k, v] : vantro::parseQuery(query)) {
    for (char c : k)
      if (c >= 'A' && c <= 'Z') __builtin_trap();  // keys come out lower-cased
    (void)v;
  }
  const int limit = vantro::historyLimit(in);
  if (limit < 1 || limit > 200) __builtin_trap();
  (void)vantro::commandValue(in);
  (void)vantro::validHost(in);

  vantro::DisplayList displays;
  displays.Saw(in, "192.0.2.1");
  const auto list = displays.List();
  if (list.size() != 1) __builtin_trap();
  (void)vantro::encodeJSON(list);

  // A history file read back and written again reads the same.
  const auto items = vantro::parseHistory(in);
  std::string doc;
  vantro::appendHistoryItems(doc, items, true);
  const auto again = vantro::parseHistory(doc);
  if (again.size() != items.size()) __builtin_trap();
  for (size_t i = 0; i < items.size(); ++i) {
    const auto &a = items[i], &b = again[i];
    if (a.Title != b.Title || a.Artist != b.Artist || a.Album != b.Album || a.Source != b.Source ||
        a.Zone != b.Zone || a.PlayedAt != b.PlayedAt)
      __builtin_trap();
  }
  return 0;
}
