// The plugin's root file: the one place the seven exports are generated.

#include "lib.h"

VELLOC_ENTRY(corvane::HooksPlugin, corvane::lib_site)
