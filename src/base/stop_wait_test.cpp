#include "base/stop_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StopWait, TimeRunsOutOrStopCutsItShort) {
  std::stop_source source;
  auto start = Clock::now();
  EXPECT_TRUE(SleepFor(source.get_token(), 20ms));
  EXPECT_GE(Clock::now() - start, 20ms);

  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  start = Clock::now();
  EXPECT_FALSE(SleepFor(source.get_token(), 30s));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(SleepFor(source.get_token(), 30s));  // already stopped
  EXPECT_TRUE(SleepFor(std::stop_token{}, 1ms));    // a token no one can stop
}

// A stop from another thread ends every sleep, wherever it falls against the
// sleeper's start and its waking: before it, while it waits, while the
// stopping thread still runs the sleeper's wake-up as the sleeper leaves.
// On Windows the library once lost that last wake-up and the sleeper hung
// (a loop of such rounds under wine hung within a thousand).
TEST(StopWait, AStopFromAnotherThreadAlwaysEndsTheSleep) {
  constexpr int kRounds = 30000;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::stop_token> next;  // the sleep to take
    int ended = 0;                        // sleeps ended
    int ranOut = 0;                       // of them, sleeps that said the time ran out
    bool quit = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread sleeper([shared] {
    std::unique_lock lock(shared->mu);
    for (;;) {
      shared->cv.wait(lock, [&] { return shared->next || shared->quit; });
      if (shared->quit) return;
      std::stop_token token = *std::exchange(shared->next, std::nullopt);
      lock.unlock();
      const bool ranOut = SleepUntil(token, Clock::now() + 1h);
      lock.lock();
      if (ranOut) ++shared->ranOut;
      ++shared->ended;
      shared->cv.notify_all();
    }
  });

  std::uint32_t seed = 12345;
  const auto start = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    std::stop_source source;
    {
      std::lock_guard lock(shared->mu);
      shared->next = source.get_token();
    }
    shared->cv.notify_all();
    // A varying head start: none, a few instructions, or until it sleeps
    // (up to some 100 µs).
    seed = seed * 1103515245u + 12345u;
    volatile std::uint32_t spin = (seed >> 8) % 65536;
    while (spin > 0) spin = spin - 1;
    source.request_stop();
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_for(lock, 10s, [&] { return shared->ended == round + 1; })) {
      ADD_FAILURE() << "the sleep of round " << round << " never ended";
      lock.unlock();
      sleeper.detach();  // hung for good; the process's end takes it
      return;
    }
  }
  {
    std::lock_guard lock(shared->mu);
    shared->quit = true;
    EXPECT_EQ(shared->ranOut, 0);
  }
  shared->cv.notify_all();
  sleeper.join();
  std::printf("%d stops of a sleeping thread in %.1f s\n", kRounds,
              std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace
}  // namespace corvane
