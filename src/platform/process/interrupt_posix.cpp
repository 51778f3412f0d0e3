/*
 * Turns SIGINT and SIGTERM into a stop request through a SignalWatch that lives as long as the
 * InterruptWatch.
 */
#include "platform/process/interrupt.hpp"
#include "platform/process/signal_watch_posix.hpp"

namespace corvane::platform {

// SIGINT and SIGTERM request stop, once per burst.
struct InterruptWatch::Impl {
  Impl(std::initializer_list<int> signals, std::function<void()> onSignal)
      : watch(signals, std::move(onSignal)) {}
  SignalWatch watch;
};

// The captured copy shares its stop state with the caller's source, so tokens from either see the
// request.
InterruptWatch::InterruptWatch(std::stop_source source)
    : impl_(std::make_unique<Impl>(std::initializer_list<int>{SIGINT, SIGTERM},
                                   [source]() mutable { source.request_stop(); })) {}

InterruptWatch::~InterruptWatch() = default;

}  // namespace corvane::platform
