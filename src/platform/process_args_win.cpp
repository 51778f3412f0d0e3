/*
 * Splits the wide command line into UTF-8 arguments, ignoring argc and argv; if the split fails,
 * the result is empty.
 */
#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include "platform/process_args.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {

std::vector<std::string> ProcessArgs(int, char**) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (wargv == nullptr) return out;
  // Index 0 is the program name.
  for (int i = 1; i < n; ++i) out.push_back(Narrow(wargv[i]));
  LocalFree(wargv);
  return out;
}

}  // namespace corvane::platform
