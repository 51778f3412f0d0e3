// The console program.
//
//   console [--browser [--listen 127.0.0.1:PORT] [--no-open]]
//
// With --browser it serves the page to the default browser (browser mode).
// Otherwise, where the build has a window shell (GTK on Linux, WebView2 on
// Windows) and a display is there to show it on, the console runs in its own
// window; elsewhere it runs browser mode as well.

#include <string>
#include <vector>

#include "console/bridge/browser_mode.hpp"
#ifdef CORVANE_NATIVE_SHELL
#include "console/shell/shell.hpp"
#endif
#include "platform/process/process_args.hpp"

int main(int argc, char** argv) {
  corvane::platform::UseStarterConsole();
  corvane::platform::BinaryStdio();
  const std::vector<std::string> args = corvane::platform::ProcessArgs(argc, argv);
#ifdef CORVANE_NATIVE_SHELL
  if (corvane::console::NativeShellWanted(args)) return corvane::console::RunNativeShell(args);
#endif
  return corvane::console::RunBrowserMode(args);
}
