#pragma once
// A stop request as something the system waits on beside other things: a
// descriptor that turns readable (Linux) or an event that is set (Windows)
// once the stop is requested, so one blocking wait covers both the work and
// the stop, without waking up to look.

#include <memory>
#include <stop_token>

namespace corvane::platform {

class StopSignal {
 public:
#ifdef _WIN32
  using Waitable = void*;  // an event handle; nullptr: nothing to wait on
#else
  using Waitable = int;  // a descriptor to poll for input; -1: nothing to wait on
#endif

  // A token that can never be stopped gives nothing to wait on.
  explicit StopSignal(const std::stop_token& stop);
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  Waitable Get() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::platform
