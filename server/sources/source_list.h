#pragma once
// The sources the program follows. Adding a source: its folder under
// sources/, its settings, and one line in makeSources.
#include "core/app.h"
#include "core/runtime.h"

namespace vantro {

// Every source, in the order that breaks arbitration ties, stopped.
SourceList makeSources(const Config& cfg, Runtime& rt);

}  // namespace vantro
