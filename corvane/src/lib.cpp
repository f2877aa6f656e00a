// The plugin's root file: the one place the seven exports are generated.

#include "plugin.h"

VELLOC_ENTRY(corvane::HooksPlugin, corvane::lib_site)
