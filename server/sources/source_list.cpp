/*
 * Builds the sources and the settings catalogue from one list, so both come out in the same order.
 * sourceEntries() pairs each settings table function with a factory; makeSources() runs the
 * factories and settingTables() the table functions. The catalogue is built on first use and
 * shared by later calls, and defaultConfig() attaches it to a fresh Config.
 */
#include "sources/source_list.h"

#include <functional>

#include "sources/mpd/mpd_settings.h"
#include "sources/mpd/mpd_source.h"
#include "sources/plex/plex_settings.h"
#include "sources/plex/plex_source.h"
#include "sources/roon/roon_settings.h"
#include "sources/roon/roon_source.h"

namespace vantro {

using namespace std::chrono_literals;

namespace {

// One line per source: its settings table and how it is made.
struct SourceEntry {
  const SettingsTable& (*settings)();
  std::function<std::shared_ptr<Source>(const Config&, Runtime&)> make;
};

const std::vector<SourceEntry>& sourceEntries() {
  static const std::vector<SourceEntry> entries = {
      {roonSettingsTable, [](const Config& cfg, Runtime& rt) { return std::make_shared<RoonSource>(rt.io, cfg); }},
      {plexSettingsTable, [](const Config&, Runtime& rt) { return std::make_shared<PlexSource>(rt.work, 3s); }},
      {mpdSettingsTable, [](const Config&, Runtime& rt) { return std::make_shared<MpdSource>(rt.io); }},
  };
  return entries;
}

}  // namespace

SourceList makeSources(const Config& cfg, Runtime& rt) {
  SourceList out;
  for (const auto& e : sourceEntries()) out.push_back(e.make(cfg, rt));
  return out;
}

std::shared_ptr<const SettingTables> settingTables() {
  static const auto tables = [] {
    std::vector<const SettingsTable*> list{&ownSettings()};
    // The catalogue keeps addresses, so each settings function has to return a reference to a
    // table that lives as long as the catalogue does.
    for (const auto& e : sourceEntries()) list.push_back(&e.settings());
    return std::make_shared<const SettingTables>(std::move(list));
  }();
  return tables;
}

Config defaultConfig() {
  Config c;
  c.tables = settingTables();
  return c;
}

}  // namespace vantro
