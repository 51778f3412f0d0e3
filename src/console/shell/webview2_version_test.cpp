/*
 * Checks CompareVersions against a table of ordered, equal and malformed version pairs, then
 * checks the minimum version constant itself.
 */
#include "console/shell/webview2_version.hpp"

#include <gtest/gtest.h>

namespace corvane::console {
namespace {

TEST(WebView2Version, ComparesNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;  // -1, 0, 1; nothing: not versions
  };
  const Case cases[] = {
      {"120.0.2210.91", "86.0.616.0", 1},
      {"86.0.616.0", "86.0.616.0", 0},
      {"86.0.615.99", "86.0.616.0", -1},
      {"9.0.0.0", "10.0.0.0", -1},  // numbers, not text
      {"86.0.616", "86.0.616.0", 0},
      {"86.0.616.1", "86.0.616", 1},
      {"", "86.0.616.0", std::nullopt},
      {"86..616.0", "86.0.616.0", std::nullopt},
      {"86.0.616.0.", "86.0.616.0", std::nullopt},
      {"86.0.beta", "86.0.616.0", std::nullopt},
      {"86.0.616.0", "-1", std::nullopt},
      {"1234567890.0", "86.0.616.0", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<int> got = CompareVersions(c.a, c.b);
    // Fatal, so that *c.order below is read only when the case has one.
    ASSERT_EQ(got.has_value(), c.order.has_value()) << c.a << " vs " << c.b;
    if (got) {
      // Only the sign is promised, so the result is reduced to -1, 0 or 1: for 5 this gives 1 - 0
      // = 1.
      EXPECT_EQ((*got > 0) - (*got < 0), *c.order) << c.a << " vs " << c.b;
    }
  }
  // Fails if the constant is changed or no longer parses.
  EXPECT_EQ(CompareVersions(kMinimumWebView2Version, "86.0.616.0"), 0);
}

}  // namespace
}  // namespace corvane::console
