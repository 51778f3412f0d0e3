#pragma once
// Signals turned into calls on a thread of our own: while a SignalWatch
// lives, each burst of its signals runs the callback on the watch's thread
// (a handler that only writes a byte to a pipe wakes it), instead of the
// signal's default action. One watch per signal at a time. Linux only; the
// interrupt and the hang-up watches are made of it.

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "platform/handle_posix.hpp"

namespace corvane::platform {

class SignalWatch {
 public:
  SignalWatch(std::initializer_list<int> signals, std::function<void()> onSignal);
  // Restores the signals' earlier handling, then ends and joins the thread
  // (a callback in progress finishes first).
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void watch();

  std::vector<std::pair<int, struct sigaction>> old_;
  Fd signalRead_, signalWrite_, quit_;
  std::function<void()> onSignal_;
  std::jthread watcher_;
};

}  // namespace corvane::platform
