#include "web/display_list.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "util/text.h"

namespace vantro {

struct DisplayList::Hold::State {
  struct Entry {
    nlohmann::json doc;
    std::string ip;
    uint64_t order = 0;  // when last seen, counted in calls to Saw
  };
  mutable std::mutex mu;
  std::map<std::string, Entry> byID;
  std::map<std::string, size_t> held;                 // display key: open streams naming it
  std::map<std::string, size_t, std::less<>> perIP;  // network address: entries it last registered
  uint64_t calls = 0;

  void count(const std::string& ip, bool add) {
    if (add) {
      ++perIP[ip];
      return;
    }
    const auto it = perIP.find(ip);
    if (it != perIP.end() && --it->second == 0) perIP.erase(it);
  }

  // The entry that gives way to a newcomer from ip: the least recently seen of
  // the address holding the most entries, ip itself when it holds as many.
  // None when every entry is held.
  std::map<std::string, Entry>::iterator victim(std::string_view ip) {
    auto best = byID.end();
    std::tuple<size_t, bool, uint64_t> bestRank{};
    for (auto it = byID.begin(); it != byID.end(); ++it) {
      if (held.count(it->first)) continue;
      const auto n = perIP.find(it->second.ip);
      const std::tuple<size_t, bool, uint64_t> rank{n == perIP.end() ? 0 : n->second, it->second.ip == ip,
                                                    ~it->second.order};
      if (best == byID.end() || rank > bestRank) {
        best = it;
        bestRank = rank;
      }
    }
    return best;
  }
};

namespace {

// At most DisplayList::kMaxFieldBytes bytes, cut where no UTF-8 sequence is
// split. A byte that is not part of one is a character of its own here.
std::string_view displayField(std::string_view field) noexcept {
  if (field.size() <= DisplayList::kMaxFieldBytes) return field;
  size_t n = 0;
  while (n < DisplayList::kMaxFieldBytes) {
    const Utf8Char d = decodeUTF8(field, n);
    const size_t len = d.valid ? d.len : 1;
    if (n + len > DisplayList::kMaxFieldBytes) break;
    n += len;
  }
  return field.substr(0, n);
}

}  // namespace

DisplayList::Hold& DisplayList::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    Hold gone(std::move(*this));
    state_ = std::move(o.state_);
    key_ = std::move(o.key_);
  }
  return *this;
}

DisplayList::Hold::~Hold() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  const auto it = state_->held.find(key_);
  if (it != state_->held.end() && --it->second == 0) state_->held.erase(it);
}

DisplayList::DisplayList() : state_(std::make_shared<Hold::State>()) {}

void DisplayList::Saw(std::string_view header, std::string_view ip) { store(header, ip, nullptr); }

DisplayList::Hold DisplayList::Connected(std::string_view header, std::string_view ip) {
  Hold h;
  store(header, ip, &h);
  return h;
}

void DisplayList::store(std::string_view header, std::string_view ip, Hold* hold) {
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
  Hold::State& s = *state_;
  std::lock_guard lock(s.mu);
  if (hold) {
    ++s.held[key];
    hold->state_ = state_;
    hold->key_ = key;
  }
  auto it = s.byID.find(key);
  if (it == s.byID.end()) {
    if (s.byID.size() >= kMaxEntries) {
      const auto gone = s.victim(ip);
      // Every place is held by an open stream: the newcomer is not kept.
      if (gone == s.byID.end()) return;
      s.count(gone->second.ip, false);
      s.byID.erase(gone);
    }
    it = s.byID.emplace(std::move(key), Hold::State::Entry{}).first;
  } else {
    s.count(it->second.ip, false);
  }
  it->second = Hold::State::Entry{std::move(e), std::string(ip), ++s.calls};
  s.count(it->second.ip, true);
}

nlohmann::json DisplayList::List() const {
  std::vector<nlohmann::json> out;
  {
    const Hold::State& s = *state_;
    std::lock_guard lock(s.mu);
    out.reserve(s.byID.size());
    const int64_t t = now();
    for (const auto& [key, entry] : s.byID) {
      nlohmann::json copy = entry.doc;
      if (t - copy["seen"].get<int64_t>() > 120 && !s.held.count(key)) copy["status"] = "offline";
      out.push_back(std::move(copy));
    }
  }
  std::sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  return nlohmann::json(std::move(out));
}

}  // namespace vantro
