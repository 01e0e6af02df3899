// The announcer that registers the service with the system's avahi-daemon.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include "platform/log.h"
#include "platform/mdns_avahi.h"

namespace vantro::avahi {

namespace {

// Lives on the threaded poll: after start() every field below is touched
// only by the poll thread, until the destructor has stopped that thread.
class DaemonAnnouncement final : public MdnsAnnouncement {
 public:
  explicit DaemonAnnouncement(const MdnsService& s) : svc_(s), name_(s.instance), txt_(txtList(s.txt)) {}
  DaemonAnnouncement(const DaemonAnnouncement&) = delete;
  DaemonAnnouncement& operator=(const DaemonAnnouncement&) = delete;

  ~DaemonAnnouncement() override {
    if (poll_) avahi_threaded_poll_stop(poll_);
    // Freeing the client frees its entry group, and the daemon withdraws the service.
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  // Connects and registers. noDaemon is set when no daemon answered.
  std::string start(bool& noDaemon) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return avahi_strerror(AVAHI_ERR_NO_MEMORY);
    int err = 0;
    // The daemon's state arrives in this call, so a refusal of the service
    // is known before it returns.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), clientEvent, this, &err);
    if (!client_) {
      noDaemon = true;
      return avahi_strerror(err);
    }
    if (!setupError_.empty()) return setupError_;
    started_ = true;
    if (avahi_threaded_poll_start(poll_) < 0) {
      started_ = false;
      return "the announcer's thread could not be started";
    }
    return {};
  }

 private:
  static void clientEvent(AvahiClient* c, AvahiClientState state, void* data) {
    auto* self = static_cast<DaemonAnnouncement*>(data);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)established: withdraw until it runs again.
        if (self->group_) avahi_entry_group_reset(self->group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        if (self->started_ && avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
          self->reconnect(c);
        } else {
          self->fail(avahi_strerror(avahi_client_errno(c)));
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void groupEvent(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
    auto* self = static_cast<DaemonAnnouncement*>(data);
    AvahiClient* c = avahi_entry_group_get_client(g);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      if (self->rename()) {
        avahi_entry_group_reset(g);
        self->publish(c);
      }
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      self->fail(avahi_strerror(avahi_client_errno(c)));
    }
  }

  // The daemon went away (a restart): start over and wait for it to return.
  void reconnect(AvahiClient* old) {
    group_ = nullptr;  // freed with its client
    avahi_client_free(old);
    client_ = nullptr;
    int err = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, clientEvent, this, &err);
    if (!client_) fail(avahi_strerror(err));
  }

  void publish(AvahiClient* c) {
    if (!group_) {
      group_ = avahi_entry_group_new(c, groupEvent, this);
      if (!group_) return fail(avahi_strerror(avahi_client_errno(c)));
    }
    if (!avahi_entry_group_is_empty(group_)) return;
    for (;;) {
      int r = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                   name_.c_str(), svc_.type.c_str(), svc_.domain.c_str(), nullptr,
                                                   svc_.port, txt_.get());
      if (r == AVAHI_ERR_COLLISION) {
        // Another service on this machine has the name already.
        avahi_entry_group_reset(group_);
        if (rename()) continue;
        return;
      }
      if (r < 0) return fail(avahi_strerror(r));
      break;
    }
    if (int r = avahi_entry_group_commit(group_); r < 0) fail(avahi_strerror(r));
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
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  bool started_ = false;
  std::string setupError_;
};

}  // namespace

std::unique_ptr<MdnsAnnouncement> announceViaDaemon(const MdnsService& service, std::string& error, bool& noDaemon) {
  noDaemon = false;
  auto a = std::make_unique<DaemonAnnouncement>(service);
  error = a->start(noDaemon);
  if (!error.empty()) return nullptr;
  return a;
}

}  // namespace vantro::avahi
