#pragma once
// The Roon source's settings: its table (see core/settings.h) and the view
// the source reads them through.
#include <string>

#include "core/config.h"
#include "core/settings.h"

namespace vantro {

// roon.enabled, roon.core, roon.zone.
const SettingsTable& roonSettingsTable();

// The Roon settings of cfg.
struct RoonSettings {
  bool Enabled = true;
  std::string Core;  // host or host:port; empty: found by discovery
  std::string Zone;  // empty: whichever zone plays
  bool operator==(const RoonSettings&) const = default;
};
RoonSettings roonSettings(const Config& cfg);

}  // namespace vantro
