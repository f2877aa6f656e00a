/*
 * Forwards the arguments, without the program name, to hookcheck::run for the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "hookcheck.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return hookcheck::run(arguments, std::cout, std::cerr);
}
