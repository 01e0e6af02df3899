/*
 * Runs a RoonClient by the settings and passes its changes on to a SourceSink. start stores the
 * sink and settings before it starts the client; apply compares old and new settings to choose
 * between stopping, restarting and only switching zone; the queries go straight to the client. The
 * client's notices and a delayed restart read the stored settings too, so those are guarded by mu,
 * which is released before the client is called.
 */
#include "sources/roon/roon_source.h"

#include <boost/asio/steady_timer.hpp>

#include "platform/host.h"

namespace vantro {

using namespace std::chrono_literals;

RoonSource::RoonSource(boost::asio::io_context& io, const Config& cfg)
    : io_(io), client_(io, cfg.dataDir, std::chrono::seconds(cfg.PausedTimeout)), cfg_(cfg) {
  client_.OnChange = [this] {
    SourceSink* s = sink();
    // Null before start and while Roon is disabled; the notice is then dropped.
    if (!s) return;
    s->report(client_.Track(""));
    // The zones not followed too: a display that names one finds its cover ready.
    for (const auto& z : client_.ZoneStates()) s->prefetch(client_.Track(z.name));
  };
}

// client_ is declared before mu, sink_ and cfg_ and so outlives them; it is stopped here while
// they still exist.
RoonSource::~RoonSource() { client_.Stop(); }

SourceSink* RoonSource::sink() const {
  std::lock_guard lock(mu);
  return roonSettings(cfg_).Enabled ? sink_ : nullptr;
}

void RoonSource::start(const Config& cfg, SourceSink& sink) {
  {
    std::lock_guard lock(mu);
    sink_ = &sink;
    cfg_ = cfg;
  }
  client_.SetBaseURL(baseURL(cfg.Port));
  if (const RoonSettings r = roonSettings(cfg); r.Enabled) client_.Start(r.Zone, r.Core);
}

void RoonSource::stop() { client_.Stop(); }

bool RoonSource::apply(const Config& beforeCfg, const Config& afterCfg) {
  const RoonSettings before = roonSettings(beforeCfg), after = roonSettings(afterCfg);
  {
    std::lock_guard lock(mu);
    // Stored first, so notices raised by the calls below already go by the new settings.
    cfg_ = afterCfg;
  }
  client_.SetPausedTimeout(std::chrono::seconds(afterCfg.PausedTimeout));

  if (afterCfg.Port != beforeCfg.Port) {
    client_.SetBaseURL(baseURL(afterCfg.Port));
    // The Core shows the addresses it was given at registration: register
    // anew once the new port answers.
    if (before.Enabled && after.Enabled && before.Core == after.Core) {
      // Its handler owns the timer but holds the source only weakly, so a source destroyed within
      // the 1.5 seconds is not kept alive.
      auto timer = std::make_shared<boost::asio::steady_timer>(io_, 1500ms);
      timer->async_wait([timer, self = weak_from_this()](const boost::system::error_code& ec) {
        auto me = self.lock();
        if (ec || !me) return;
        Config c;
        {
          std::lock_guard lock(me->mu);
          // The settings may have changed again during the wait, so the current ones decide.
          c = me->cfg_;
        }
        if (const RoonSettings r = roonSettings(c); r.Enabled) me->client_.Start(r.Zone, r.Core);
      });
    }
  }

  if (!after.Enabled && before.Enabled) {
    client_.Stop();
    return true;
  }
  if (after.Enabled && (!before.Enabled || after.Core != before.Core)) {
    // Start carries the zone as well, so SetZone is needed only when the client is not restarted.
    client_.Start(after.Zone, after.Core);
  } else if (after.Zone != before.Zone) {
    client_.SetZone(after.Zone);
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
