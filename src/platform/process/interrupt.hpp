#pragma once
// The console interrupt: Ctrl+C, Ctrl+Break, a closing console window, logoff
// and shutdown on Windows; SIGINT and SIGTERM on Linux. While an
// InterruptWatch lives, an interrupt requests stop on its stop source (a
// second one has no further effect) instead of ending the process. On
// Windows the system ends the process once a close, logoff or shutdown event
// is handled, so that handler waits (a few seconds at most) until the watch
// is destroyed: the program's stop comes first. At most one watch exists at a
// time.

#include <memory>
#include <stop_token>

namespace corvane::platform {

class InterruptWatch {
 public:
  explicit InterruptWatch(std::stop_source source);
  // Restores the default handling.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
