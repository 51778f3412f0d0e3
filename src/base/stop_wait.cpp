#include "base/stop_wait.hpp"

#include <condition_variable>
#include <mutex>

namespace corvane {

bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration duration) {
  return SleepUntil(std::move(stop), std::chrono::steady_clock::now() + duration);
}

}  // namespace corvane
