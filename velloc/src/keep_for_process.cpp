#include "velloc/keep_for_process.h"

#include <deque>
#include <string>

#include "velloc/mutex.h"
#include "velloc/no_destructor.h"

namespace velloc {

const char* keep_for_process(std::string_view text) {
  // A deque never moves its elements, so every returned pointer stays valid.
  static NoDestructor<Mutex<std::deque<std::string>>> kept;
  auto texts = kept->lock();
  // Only a failed allocation can poison it, and the kept texts are intact.
  if (!texts) return keep_for_process(text);
  return (*texts)->emplace_back(text).c_str();
}

}  // namespace velloc
