/*
 * Describes three settings as data (option, environment variable, tidying, display texts) and
 * reads them back from a Config as one typed struct. The table is built once and shared, and the
 * reader looks values up in it by key, so a key spelled in one function must stay the same in the
 * other. The address check is attached to the table; the reader does not run it.
 */
#include "sources/roon/roon_settings.h"

#include "util/text.h"

namespace vantro {
namespace {

std::string coreCheck(const SettingValue& v, const SettingTables&) {
  const std::string core = settingText(v);
  // Empty passes, since it means discovery. An empty result means no complaint.
  if (!core.empty() && !validHost(core)) return "Roon Core: give an address like 192.168.1.20 or 192.168.1.20:9330";
  return {};
}

SettingsTable makeTable() {
  SettingsTable t;
  t.section = "roon";
  t.label = "Roon";
  t.enabledKey = "roon.enabled";
  SettingDef zone = SettingDef::text("roon.zone", "")
                        .fromOption("roon-zone", "Roon zone to follow; empty = whichever is playing")
                        .fromEnv("VANTRO_ROON_ZONE")
                        .tidiedBy(tidyText)
                        .shows("Zone", "Displays can still pick their own zone.", "Whichever is playing");
  zone.suggestsZones = true;
  t.settings = {
      SettingDef::flag("roon.enabled", true)
          .asSwitch("no-roon", "turn Roon off", false)
          .fromEnv("VANTRO_ROON")
          .as(SettingControl::Switch)
          .shows("Roon"),
      SettingDef::text("roon.core", "")
          .fromOption("roon-core", "Roon Core address (host or host:port); empty = discover")
          .fromEnv("VANTRO_ROON_CORE")
          .tidiedBy(tidyText)
          .checks(coreCheck)
          .shows("Roon Core", "Leave empty to find it. Or `host` / `host:9330`", "Find it on the network"),
      std::move(zone),
  };
  return t;
}

}  // namespace

const SettingsTable& roonSettingsTable() {
  // Built on the first call and kept for the program's life, so callers may hold the reference.
  static const SettingsTable table = makeTable();
  return table;
}

RoonSettings roonSettings(const Config& cfg) {
  const SettingsTable& t = roonSettingsTable();
  // Filled by position: Core and Zone are both strings, so swapping them would still compile.
  return {settingFlag(settingIn(cfg, t, "roon.enabled")), settingText(settingIn(cfg, t, "roon.core")),
          settingText(settingIn(cfg, t, "roon.zone"))};
}

}  // namespace vantro
