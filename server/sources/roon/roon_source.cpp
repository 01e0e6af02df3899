#include "sources/roon/roon_source.h"

#include <boost/asio/steady_timer.hpp>

#include "platform/host.h"

namespace vantro {

using namespace std::chrono_literals;

RoonSource::RoonSource(boost::asio::io_context& io, const Config& cfg)
    : io_(io), client_(io, cfg.dataDir, std::chrono::seconds(cfg.PausedTimeout)), cfg_(cfg) {
  client_.OnChange = [this] {
    SourceSink* s = sink();
    if (!s) return;
    s->report(client_.Track(""));
    // The zones not followed too: a display that names one finds its cover ready.
    for (const auto& z : client_.ZoneStates()) s->prefetch(client_.Track(z.name));
  };
}

RoonSource::~RoonSource() { client_.Stop(); }

SourceSink* RoonSource::sink() const {
  std::lock_guard lock(mu);
  return cfg_.Roon.Enabled ? sink_ : nullptr;
}

void RoonSource::start(const Config& cfg, SourceSink& sink) {
  {
    std::lock_guard lock(mu);
    sink_ = &sink;
    cfg_ = cfg;
  }
  client_.SetBaseURL(baseURL(cfg.Port));
  if (cfg.Roon.Enabled) client_.Start(cfg.Roon.Zone, cfg.Roon.Core);
}

void RoonSource::stop() { client_.Stop(); }

bool RoonSource::apply(const Config& before, const Config& after) {
  {
    std::lock_guard lock(mu);
    cfg_ = after;
  }
  client_.SetPausedTimeout(std::chrono::seconds(after.PausedTimeout));

  if (after.Port != before.Port) {
    client_.SetBaseURL(baseURL(after.Port));
    // The Core shows the addresses it was given at registration: register
    // anew once the new port answers.
    if (before.Roon.Enabled && after.Roon.Enabled && before.Roon.Core == after.Roon.Core) {
      auto timer = std::make_shared<boost::asio::steady_timer>(io_, 1500ms);
      timer->async_wait([timer, self = weak_from_this()](const boost::system::error_code& ec) {
        auto me = self.lock();
        if (ec || !me) return;
        Config c;
        {
          std::lock_guard lock(me->mu);
          c = me->cfg_;
        }
        if (c.Roon.Enabled) me->client_.Start(c.Roon.Zone, c.Roon.Core);
      });
    }
  }

  if (!after.Roon.Enabled && before.Roon.Enabled) {
    client_.Stop();
    return true;
  }
  if (after.Roon.Enabled && (!before.Roon.Enabled || after.Roon.Core != before.Roon.Core)) {
    client_.Start(after.Roon.Zone, after.Roon.Core);
  } else if (after.Roon.Zone != before.Roon.Zone) {
    client_.SetZone(after.Roon.Zone);
  }
  return false;
}

void RoonSource::refresh(const Config&, SourceSink& sink) {
  sink.report(client_.Track(""));
  for (const auto& z : client_.ZoneStates()) sink.observe(client_.Track(z.name));
}

std::string RoonSource::status(const Track&) const { return client_.Status(); }

std::vector<zoneState> RoonSource::zones() const { return client_.ZoneStates(); }

Track RoonSource::zoneTrack(const std::string& zone) const { return client_.Track(zone); }

std::string RoonSource::control(const std::string& zone, const std::string& action, std::optional<int64_t> value) {
  return client_.Control(zone, action, value);
}

}  // namespace vantro
