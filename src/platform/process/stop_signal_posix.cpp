/*
 * Turns a stop request into a readable eventfd: a stop callback writes to it, and nothing here
 * reads it, so it stays readable once raised.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "platform/handle_posix.hpp"
#include "platform/process/stop_signal.hpp"

namespace corvane::platform {

struct StopSignal::State {
  struct Raise {
    int fd;
    void operator()() const {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  };
  Fd fd;
  std::optional<std::stop_callback<Raise>> callback;  // ends before fd closes
};

StopSignal::StopSignal(const std::stop_token& stop) : state_(std::make_unique<State>()) {
  if (!stop.stop_possible()) return;
  state_->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // If the stop was already requested, the callback runs right here, and the descriptor is
  // readable from the start.
  if (state_->fd) state_->callback.emplace(stop, State::Raise{state_->fd.get()});
}

StopSignal::~StopSignal() = default;

StopSignal::Waitable StopSignal::Get() const { return state_->fd ? state_->fd.get() : -1; }

}  // namespace corvane::platform
