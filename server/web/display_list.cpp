#include "web/display_list.h"

#include <algorithm>
#include <vector>

#include "util/text.h"

namespace vantro {

namespace {

// At most DisplayList::kMaxFieldBytes bytes, cut where no UTF-8 sequence is split.
std::string_view displayField(std::string_view field) noexcept {
  if (field.size() <= DisplayList::kMaxFieldBytes) return field;
  size_t n = DisplayList::kMaxFieldBytes;
  while (n > 0 && (static_cast<unsigned char>(field[n]) & 0xC0) == 0x80) --n;
  return field.substr(0, n);
}

}  // namespace

void DisplayList::Saw(std::string_view header, std::string_view ip) {
  std::string_view f[4];
  size_t n = 0;
  for (;;) {
    const size_t semi = header.find(';');
    if (n < 4) f[n++] = displayField(trimSpace(header.substr(0, semi)));
    if (semi == std::string_view::npos || n == 4) break;
    header.remove_prefix(semi + 1);
  }
  nlohmann::json e = {
      {"name", std::string(f[0])},
      {"version", std::string(f[1])},
      {"mac", std::string(f[2])},
      {"ip", std::string(ip)},
      {"board", f[3].starts_with("oled") ? "oled" : "waveshare"},
      {"status", "online"},
      {"update", false},
      {"seen", now()},
  };
  std::string key(f[2].empty() ? ip : f[2]);
  std::lock_guard lock(mu);
  auto it = byID.find(key);
  if (it == byID.end() && byID.size() >= kMaxEntries) {
    // The display not seen for the longest time makes room.
    byID.erase(std::min_element(byID.begin(), byID.end(),
                                [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
  }
  byID.insert_or_assign(std::move(key), Entry{std::move(e), ++calls});
}

nlohmann::json DisplayList::List() const {
  std::vector<nlohmann::json> out;
  {
    std::lock_guard lock(mu);
    out.reserve(byID.size());
    const int64_t t = now();
    for (const auto& [key, entry] : byID) {
      nlohmann::json copy = entry.doc;
      if (t - copy["seen"].get<int64_t>() > 120) copy["status"] = "offline";
      out.push_back(std::move(copy));
    }
  }
  std::sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  return nlohmann::json(std::move(out));
}

}  // namespace vantro
