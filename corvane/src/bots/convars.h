#pragma once

// The loadout variables: registered for whatever reads console variables;
// this plugin never reads them back.

#include "velloc/wrappers/tessaril.h"

namespace corvane {

void register_loadout_convars(const velloc::EngineFunctions& engine);

}  // namespace corvane
