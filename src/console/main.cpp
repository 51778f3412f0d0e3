// The console program.
//
//   console [--browser [--listen 127.0.0.1:PORT] [--no-open]]
//
// With --browser it serves the page to the default browser (browser mode).
// No native window shell is built yet, so a launch without --browser runs
// browser mode as well; a native shell takes those launches over by deciding
// here, before browser mode is reached.

#include <string>
#include <vector>

#include "console/browser_mode.hpp"
#include "platform/process_args.hpp"

int main(int argc, char** argv) {
  corvane::platform::BinaryStdio();
  const std::vector<std::string> args = corvane::platform::ProcessArgs(argc, argv);
  return corvane::console::RunBrowserMode(args);
}
