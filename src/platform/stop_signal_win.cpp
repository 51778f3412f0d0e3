/*
 * Turns a stop request into a Windows event, so that code waiting on handles can wake for it.
 */
#include <windows.h>

#include <optional>

#include "platform/handle_win.hpp"
#include "platform/stop_signal.hpp"

namespace corvane::platform {

struct StopSignal::State {
  struct Raise {
    HANDLE event;
    void operator()() const { SetEvent(event); }
  };
  WinHandle event;
  std::optional<std::stop_callback<Raise>> callback;  // ends before the event closes
};

StopSignal::StopSignal(const std::stop_token& stop) : state_(std::make_unique<State>()) {
  // A token that can never be stopped gets no event, and Get then returns the empty handle.
  if (!stop.stop_possible()) return;
  state_->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // If stop was already requested, the callback runs right here and the event starts out set.
  if (state_->event) state_->callback.emplace(stop, State::Raise{state_->event.get()});
}

StopSignal::~StopSignal() = default;

StopSignal::Waitable StopSignal::Get() const { return state_->event.get(); }

}  // namespace corvane::platform
