/*
 * Starts xdg-open and moves the child into the result, so success means only that it started.
 */
#include "platform/session/browser_open.hpp"

namespace corvane::platform {

Result<BrowserLaunch> OpenInBrowser(const std::string& url) {
  auto p = Process::Start("xdg-open", {url});
  if (!p) return Fail(Error::Wrap("xdg-open", p.error()));
  BrowserLaunch launch;
  launch.opener = std::move(*p);
  return launch;
}

}  // namespace corvane::platform
