// The announcer that runs avahi's mDNS stack inside this process, for
// machines where no avahi-daemon answers.
#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include "platform/log.h"
#include "platform/mdns_avahi.h"

namespace vantro::avahi {

namespace {

// The stack narrates every interface and record on standard error; none of
// that belongs in our log, and real failures come back as error codes.
void quietStack() {
  static std::once_flag once;
  std::call_once(once, [] { avahi_set_log_function([](AvahiLogLevel, const char*) {}); });
}

// Servers of our own stacks that are alive, for the dispatch below.
std::mutex serversMu;
std::set<const void*>& liveServers() {
  static std::set<const void*> servers;
  return servers;
}

void track(const AvahiServer* s, bool alive) {
  std::lock_guard lock(serversMu);
  if (alive) {
    liveServers().insert(s);
  } else {
    liveServers().erase(s);
  }
}

bool isOurServer(const void* p) {
  std::lock_guard lock(serversMu);
  return liveServers().contains(p);
}

// The avahi_entry_group_free of the library that defines `anchor`.
template <class Fn>
Fn ownEntryGroupFree(const char* anchor) {
  Dl_info info{};
  void* sym = ::dlsym(RTLD_DEFAULT, anchor);
  if (!sym || !::dladdr(sym, &info) || !info.dli_fname) return nullptr;
  void* lib = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!lib) return nullptr;
  // A handle's lookup starts in that library, so this is its own definition.
  void* f = ::dlsym(lib, "avahi_entry_group_free");
  ::dlclose(lib);  // only drops the count NOLOAD added; the link keeps it loaded
  return reinterpret_cast<Fn>(f);
}

// The machine's host name up to its first dot, when it is a usable mDNS host
// label; empty leaves the choice to the stack.
std::string hostLabel() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name = buf;
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name.empty() || name == "localhost" || !avahi_is_valid_host_name(name.c_str())) return {};
  return name;
}

// Lives on the threaded poll: after start() every field below is touched
// only by the poll thread, until the destructor has stopped that thread.
class EmbeddedAnnouncement final : public MdnsAnnouncement {
 public:
  explicit EmbeddedAnnouncement(const MdnsService& s) : svc_(s), name_(s.instance), txt_(txtList(s.txt)) {}
  EmbeddedAnnouncement(const EmbeddedAnnouncement&) = delete;
  EmbeddedAnnouncement& operator=(const EmbeddedAnnouncement&) = delete;

  ~EmbeddedAnnouncement() override {
    if (poll_) avahi_threaded_poll_stop(poll_);
    // Freeing the server says goodbye for every record on every interface
    // before it closes its sockets.
    if (server_) {
      avahi_server_free(server_);
      track(server_, false);
    }
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  std::string start() {
    quietStack();
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return avahi_strerror(AVAHI_ERR_NO_MEMORY);

    AvahiServerConfig cfg;
    avahi_server_config_init(&cfg);
    // Only the service and the host records it points to.
    cfg.publish_hinfo = 0;
    cfg.publish_workstation = 0;
    cfg.publish_domain = 0;
    cfg.enable_wide_area = 0;
    if (std::string host = hostLabel(); !host.empty()) cfg.host_name = avahi_strdup(host.c_str());
    int err = 0;
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &cfg, serverEvent, this, &err);
    avahi_server_config_free(&cfg);
    if (!server_) return avahi_strerror(err);
    track(server_, true);
    if (!setupError_.empty()) return setupError_;
    started_ = true;
    if (avahi_threaded_poll_start(poll_) < 0) {
      started_ = false;
      return "the announcer's thread could not be started";
    }
    return {};
  }

 private:
  static void serverEvent(AvahiServer* s, AvahiServerState state, void* data) {
    auto* self = static_cast<EmbeddedAnnouncement*>(data);
    track(s, true);  // the first events come before avahi_server_new returns
    switch (state) {
      case AVAHI_SERVER_RUNNING:
        self->publish(s);
        break;
      case AVAHI_SERVER_COLLISION: {
        // Another machine uses our host name: take the next one, as a daemon would.
        char* alt = avahi_alternative_host_name(avahi_server_get_host_name(s));
        if (alt) {
          avahi_server_set_host_name(s, alt);
          avahi_free(alt);
        }
        break;
      }
      case AVAHI_SERVER_REGISTERING:
        if (self->group_) avahi_s_entry_group_reset(self->group_);
        break;
      case AVAHI_SERVER_FAILURE:
        self->fail(avahi_strerror(avahi_server_errno(s)));
        break;
      case AVAHI_SERVER_INVALID:
        break;
    }
  }

  static void groupEvent(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* data) {
    auto* self = static_cast<EmbeddedAnnouncement*>(data);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      if (self->rename()) {
        avahi_s_entry_group_reset(g);
        self->publish(s);
      }
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      self->fail(avahi_strerror(avahi_server_errno(s)));
    }
  }

  void publish(AvahiServer* s) {
    if (!group_) {
      group_ = avahi_s_entry_group_new(s, groupEvent, this);
      if (!group_) return fail(avahi_strerror(avahi_server_errno(s)));
    }
    if (!avahi_s_entry_group_is_empty(group_)) return;
    for (;;) {
      int r = avahi_server_add_service_strlst(s, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                              name_.c_str(), svc_.type.c_str(), svc_.domain.c_str(), nullptr,
                                              svc_.port, txt_.get());
      if (r == AVAHI_ERR_COLLISION) {
        avahi_s_entry_group_reset(group_);
        if (rename()) continue;
        return;
      }
      if (r < 0) return fail(avahi_strerror(r));
      break;
    }
    if (int r = avahi_s_entry_group_commit(group_); r < 0) fail(avahi_strerror(r));
  }

  bool rename() {
    if (++renames_ > kMaxRenames) {
      fail(avahi_strerror(AVAHI_ERR_COLLISION));
      return false;
    }
    char* alt = avahi_alternative_service_name(name_.c_str());
    if (!alt) return false;
    name_ = alt;
    avahi_free(alt);
    return true;
  }

  void fail(const std::string& text) {
    if (!started_) {
      if (setupError_.empty()) setupError_ = text;
    } else {
      logParts("Bonjour announcement failed:", text);
    }
  }

  const MdnsService svc_;
  std::string name_;
  StringList txt_;
  int renames_ = 0;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  bool started_ = false;
  std::string setupError_;
};

}  // namespace

std::unique_ptr<MdnsAnnouncement> announceEmbedded(const MdnsService& service, std::string& error) {
  auto a = std::make_unique<EmbeddedAnnouncement>(service);
  error = a->start();
  if (!error.empty()) return nullptr;
  return a;
}

}  // namespace vantro::avahi

// Both avahi libraries export a function named avahi_entry_group_free: the
// client library's public one, and an internal one of the mDNS stack that
// takes the server first. Loaded together, the stack's own calls would bind
// to the client library's function and abort. This definition, in the
// program, receives the calls of both and hands each to its own library: a
// call whose first argument is one of our running stacks belongs to the stack.
extern "C" __attribute__((visibility("default"))) int avahi_entry_group_free(void* first, void* second) {
  using namespace vantro::avahi;
  if (isOurServer(first)) {
    static const auto stackFree = ownEntryGroupFree<void (*)(void*, void*)>("avahi_server_new");
    if (stackFree) stackFree(first, second);
    return 0;
  }
  static const auto clientFree = ownEntryGroupFree<int (*)(void*)>("avahi_client_new");
  return clientFree ? clientFree(first) : -1;
}
