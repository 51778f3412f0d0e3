#include <windows.h>

#include <atomic>
#include <optional>

#include "platform/handle_win.hpp"
#include "platform/process/stop_signal.hpp"

namespace corvane::platform {

struct StopSignal::State {
  struct Raise {
    State* state;
    void operator()() const {
      state->raisedBy = GetCurrentThreadId();
      SetEvent(state->event.get());
    }
  };
  WinHandle event;
  std::atomic<DWORD> raisedBy{0};                     // the thread that asked for the stop
  std::optional<std::stop_callback<Raise>> callback;  // ends before the event closes
};

StopSignal::StopSignal(const std::stop_token& stop) : state_(std::make_unique<State>()) {
  if (!stop.stop_possible()) return;
  state_->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (state_->event) state_->callback.emplace(stop, State::Raise{state_.get()});
}

// A callback that another thread ran is not destroyed: its destructor waits
// for that thread to finish with it, and MinGW's libstdc++ can miss the
// wake-up and wait for ever (seen as a stopped HTTP call that never
// returned). The stop has already taken the callback off its list, so what is
// kept is a few bytes and an event, once per waiter that a stop woke.
StopSignal::~StopSignal() {
  const DWORD raisedBy = state_->raisedBy.load();
  if (raisedBy != 0 && raisedBy != GetCurrentThreadId()) (void)state_.release();
}

StopSignal::Waitable StopSignal::Get() const { return state_->event.get(); }

}  // namespace corvane::platform
