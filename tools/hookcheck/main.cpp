#include <iostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "hookcheck.h"

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Line feeds as written: a game-data file made here is kept in
  // repositories beside those made natively, and its messages read the
  // same as the native build's.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return hookcheck::run(arguments, std::cout, std::cerr);
}
