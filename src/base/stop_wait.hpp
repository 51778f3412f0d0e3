#pragma once
// Sleeping that a stop request cuts short: every background wait of the
// programs (timers, retry pauses, polls) goes through these, so asking a
// thread to stop never waits out a sleep.

#include <chrono>
#include <stop_token>

namespace corvane {

// Sleeps until the time point or until `stop` is requested. True when the
// time came, false when a stop was requested (also when it already was).
bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until);

// The same for a duration from now.
bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration duration);

}  // namespace corvane
