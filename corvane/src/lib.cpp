#include "lib.h"

namespace corvane {

HooksPlugin HooksPlugin::create() { return HooksPlugin{}; }

void HooksPlugin::on_module_loaded(const velloc::ModuleLoadEvent&) const {}

}  // namespace corvane

VELLOC_ENTRY(corvane::HooksPlugin, corvane::lib_site)
