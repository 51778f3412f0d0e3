#include "base/unique_handle.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/stop_wait.hpp"

namespace corvane {
namespace {

std::vector<int>& Closed() {
  static std::vector<int> closed;
  return closed;
}

struct TestTraits {
  static int Invalid() noexcept { return -1; }
  static bool Valid(int h) noexcept { return h >= 0; }
  static void Close(int h) noexcept { Closed().push_back(h); }
};
using Owned = UniqueHandle<TestTraits>;

TEST(UniqueHandle, ClosesEachHandleExactlyOnce) {
  Closed().clear();
  {
    Owned a(3);
    Owned invalid(-7);  // any value the traits call invalid means "none"
    EXPECT_FALSE(invalid);
    EXPECT_EQ(invalid.get(), -1);
    Owned b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), 3);
    Owned c(4);
    c = std::move(b);  // 4 is let go, 3 moves over
    EXPECT_EQ(Closed(), std::vector<int>{4});
    *c.put() = 5;  // 3 is let go before the new one is stored
    EXPECT_EQ(Closed(), (std::vector<int>{4, 3}));
    EXPECT_EQ(Owned(6).release(), 6);  // released: never closed
  }
  EXPECT_EQ(Closed(), (std::vector<int>{4, 3, 5}));
}

TEST(StopWait, TimeRunsOutOrStopCutsItShort) {
  std::stop_source source;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepFor(source.get_token(), std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.request_stop();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(source.get_token(), std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(SleepFor(source.get_token(), std::chrono::seconds(30)));  // already stopped
}

}  // namespace
}  // namespace corvane
