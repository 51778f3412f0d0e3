#pragma once
// The fuzz targets' assertion: a failed check prints what failed, where, and
// the values involved, then aborts, which libFuzzer reports as a crash and
// saves the input for.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvane::fuzz {

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* condition,
                                     std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%.*s\n", file, line, condition,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace corvane::fuzz

// CORVANE_FUZZ_CHECK(condition, detail): detail (anything that converts to a
// std::string_view) is evaluated only when the condition fails.
#define CORVANE_FUZZ_CHECK(condition, detail)                                                 \
  do {                                                                                        \
    if (!(condition)) ::corvane::fuzz::CheckFailed(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)
