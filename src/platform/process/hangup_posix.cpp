/*
 * Runs a callback on SIGHUP by handing both to a SignalWatch, which Impl holds, so that it ends
 * when the HangupWatch is destroyed.
 */
#include "platform/process/hangup.hpp"
#include "platform/process/signal_watch_posix.hpp"

namespace corvane::platform {

struct HangupWatch::Impl {
  Impl(std::initializer_list<int> signals, std::function<void()> onSignal)
      : watch(signals, std::move(onSignal)) {}
  SignalWatch watch;
};

HangupWatch::HangupWatch(std::function<void()> onHangup)
    : impl_(std::make_unique<Impl>(std::initializer_list<int>{SIGHUP}, std::move(onHangup))) {}

HangupWatch::~HangupWatch() = default;

}  // namespace corvane::platform
