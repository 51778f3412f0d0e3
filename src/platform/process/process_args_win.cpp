/*
 * Start-up steps on Windows: arguments come from the wide command line, not the parameters, and
 * output goes to the starter's console where needed.
 */
#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/process/process_args.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {

std::vector<std::string> ProcessArgs(int, char**) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  // A failed split gives the same empty list as a start without arguments.
  if (wargv == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(Narrow(wargv[i]));
  // The strings share one block with the pointer array, so a single free after the copies releases
  // all.
  LocalFree(wargv);
  return out;
}

void UseStarterConsole() {
  auto leadsNowhere = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h == nullptr || h == INVALID_HANDLE_VALUE;
  };
  // One stream that leads nowhere is enough to go on.
  if (!leadsNowhere(STD_OUTPUT_HANDLE) && !leadsNowhere(STD_ERROR_HANDLE)) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started from Explorer: nothing to join
  if (leadsNowhere(STD_OUTPUT_HANDLE) || _fileno(stdout) < 0)
    (void)!freopen("CONOUT$", "w", stdout);
  if (leadsNowhere(STD_ERROR_HANDLE) || _fileno(stderr) < 0) (void)!freopen("CONOUT$", "w", stderr);
}

void OneHeap() {}

void BinaryStdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace corvane::platform
