#include "base/unique_handle.hpp"

#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
}  // namespace corvane
