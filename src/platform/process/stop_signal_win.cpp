#include <windows.h>

#include <optional>

#include "platform/handle_win.hpp"
#include "platform/process/stop_signal.hpp"

namespace corvane::platform {

struct StopSignal::State {
  struct Raise {
    HANDLE event;
    void operator()() const { SetEvent(event); }
  };
  WinHandle event;
  // Ends before the event closes. A stop that another thread is running
  // holds up its destruction until the event is set; the library's wait for
  // that is a system semaphore in this build (see the top CMakeLists.txt).
  std::optional<std::stop_callback<Raise>> callback;
};

StopSignal::StopSignal(const std::stop_token& stop) : state_(std::make_unique<State>()) {
  if (!stop.stop_possible()) return;
  state_->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (state_->event) state_->callback.emplace(stop, State::Raise{state_->event.get()});
}

StopSignal::~StopSignal() = default;

StopSignal::Waitable StopSignal::Get() const { return state_->event.get(); }

}  // namespace corvane::platform
