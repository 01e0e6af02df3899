#pragma once
// The sources the program follows. Adding a source: its folder under
// sources/ with its Source and its settings table (core/settings.h), and one
// line in kSources (source_list.cpp).
#include <memory>

#include "core/app.h"
#include "core/runtime.h"
#include "core/settings.h"

namespace vantro {

// Every source, in the order that breaks arbitration ties, stopped.
SourceList makeSources(const Config& cfg, Runtime& rt);

// The catalogue of settings: the server's own, then each source's table in
// the list's order.
std::shared_ptr<const SettingTables> settingTables();

// Every setting at its default, with the catalogue.
Config defaultConfig();

}  // namespace vantro
