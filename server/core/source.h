#pragma once
// What the App needs of a source of "now playing" tracks. Roon and Plex each
// implement it in their folder under sources/; the list in sources/ names them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/artwork_store.h"
#include "core/config.h"
#include "core/track.h"

namespace vantro {

// One zone of a source that has several (Roon's rooms).
struct zoneState {
  std::string name;
  std::string state;
};

// Where a source hands its tracks. Implemented by the App; any thread.
class SourceSink {
 public:
  virtual ~SourceSink() = default;
  // The source's current track: stored, arbitrated and shown.
  virtual void report(Track track) = 0;
  // A track of a zone the feed does not follow: counted in the play history only.
  virtual void observe(const Track& track) = 0;
  // A track whose cover is worth having ready before anyone asks for it.
  virtual void prefetch(const Track& track) = 0;
};

// A source fetches its own covers (CoverSource), so credentials stay inside it.
class Source : public CoverSource {
 public:
  // The identifier in the feed, queries and settings ("roon").
  virtual std::string_view id() const noexcept = 0;
  // The name shown to people ("Roon").
  virtual std::string_view label() const noexcept = 0;
  // Whether these settings turn the source on.
  virtual bool enabled(const Config& cfg) const = 0;

  // Starts following with these settings when they turn the source on; what
  // the source learns on its own from now on goes to sink. Returns at once.
  virtual void start(const Config& cfg, SourceSink& sink) = 0;
  // Stops at once; nothing is reported afterwards. Idempotent.
  virtual void stop() = 0;
  // Follows a change of settings (before and after; either may have the
  // source off). Returns true when the track it reported last no longer
  // holds and is to be forgotten.
  virtual bool apply(const Config& before, const Config& after) = 0;
  // The 1.5 s beat: reports the current track to sink (now, or later from a task).
  virtual void refresh(const Config& cfg, SourceSink& sink) = 0;

  // The one-line status for /health and the tray. stored is the last track
  // the App keeps for this source.
  virtual std::string status(const Track& stored) const = 0;
  // The status as the tray shows it after the source's name; status() unless
  // the source words it otherwise.
  virtual std::string statusLine(const Track& stored) const { return status(stored); }

  // Zones, for a source that has several; none for the others.
  virtual bool hasZones() const noexcept { return false; }
  virtual std::vector<zoneState> zones() const { return {}; }
  // The track of a zone by name ("" for the followed one).
  virtual Track zoneTrack(const std::string& zone) const;

  // Transport control, where the source offers it.
  virtual bool controllable() const noexcept { return false; }
  // Empty text when the command went to the source, else the error text.
  virtual std::string control(const std::string& zone, const std::string& action, std::optional<int64_t> value);
};

}  // namespace vantro
