#pragma once
// The hang-up signal (SIGHUP) as daemons use it: "read your files again".
// While a HangupWatch lives, each SIGHUP (a burst counts once) runs the
// callback on the watch's own thread instead of ending the process. At most
// one watch exists at a time. Linux only.

#include <functional>
#include <memory>

namespace corvane::platform {

class HangupWatch {
 public:
  explicit HangupWatch(std::function<void()> onHangup);
  // Restores the default handling; waits for a callback in progress.
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
