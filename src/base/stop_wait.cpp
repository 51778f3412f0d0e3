#include "base/stop_wait.hpp"

#include <condition_variable>
#include <mutex>
#include <semaphore>

// A std::stop_callback that another thread is running makes its destructor
// wait on a std::binary_semaphore. MinGW's libstdc++ builds those on atomic
// waits that can lose a wake-up, unless its semaphores are the system's: the
// Windows build defines this (CMakeLists.txt), and must.
#if defined(_WIN32) && defined(__GLIBCXX__) && !_GLIBCXX_USE_POSIX_SEMAPHORE
#error "MinGW builds need _GLIBCXX_USE_POSIX_SEMAPHORE=1: see the top CMakeLists.txt"
#endif

namespace corvane {
namespace {

// One sleep's wake-up. The stop sets the flag under the lock and the sleeper
// reads it under the lock, so no wake-up falls between its look and its wait.
struct Alarm {
  std::mutex mu;
  std::condition_variable cv;
  bool rung = false;

  void Ring() {
    std::lock_guard lock(mu);
    rung = true;
    cv.notify_all();
  }
};

}  // namespace

bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  if (stop.stop_requested()) return false;
  Alarm alarm;
  {
    // Declared before the lock, so the lock is given up before the callback
    // goes: a stop that is running it may still need the lock to finish.
    std::stop_callback ring(stop, [&alarm] { alarm.Ring(); });
    std::unique_lock lock(alarm.mu);
    alarm.cv.wait_until(lock, until, [&alarm] { return alarm.rung; });
  }
  return !stop.stop_requested();
}

bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration duration) {
  return SleepUntil(std::move(stop), std::chrono::steady_clock::now() + duration);
}

}  // namespace corvane
