// Which levels this CPU runs, by GCC's CPU check (which also asks the system
// whether it saves the AVX registers), and the levels' names.

#include "signature/scanner.h"

namespace signature {

bool supported(Level level) {
  switch (level) {
    case Level::Scalar:
    case Level::Sse2: return true;  // every x86-64 CPU
    case Level::Avx2: __builtin_cpu_init(); return __builtin_cpu_supports("avx2");
  }
  return false;
}

Level best_level() { return supported(Level::Avx2) ? Level::Avx2 : Level::Sse2; }

std::string_view name(Level level) {
  switch (level) {
    case Level::Scalar: return "scalar";
    case Level::Sse2: return "sse2";
    case Level::Avx2: return "avx2";
  }
  return "unknown";
}

}  // namespace signature
