/*
 * At start-up on Linux, copies the arguments after the program name and caps malloc's arenas; both
 * console steps are empty.
 */
#include <malloc.h>

#include "platform/process/process_args.hpp"

namespace corvane::platform {

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

void BinaryStdio() {}

void UseStarterConsole() {}

void OneHeap() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace corvane::platform
