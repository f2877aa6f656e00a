#pragma once

// The engine-data record with its console operations: what a plugin includes
// to register console variables and commands.

#include "velloc/wrappers/concommands.h"
#include "velloc/wrappers/convars.h"
#include "velloc/wrappers/tessaril.h"
