#pragma once
// Opens an address in the user's default web browser: xdg-open on Linux,
// ShellExecuteW on Windows. Returns once the opener has been started; it
// never waits for the browser.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/process/process.hpp"

namespace corvane::platform {

// What an opening leaves to its caller. On Linux the xdg-open child, which
// may run as long as the browser it started: keep it while the program runs;
// its destruction reaps it when it has ended and leaves it running otherwise.
// Nothing on Windows.
struct BrowserLaunch {
  std::optional<Process> opener;
};

// The address goes to the opener as one argument, never through a shell.
Result<BrowserLaunch> OpenInBrowser(const std::string& url);

}  // namespace corvane::platform
