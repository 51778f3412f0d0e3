#include "base/short_text.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ShortText, KeepsShortTextsAndCutsLongOnesOnACharacterBoundary) {
  const std::string han = "令";  // three bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 8, ""},
      {"machine not found", 512, "machine not found"},
      {"12345678", 8, "12345678"},                 // exactly the room: no cut
      {"123456789", 8, "12345…"},                  // the ellipsis takes three bytes
      {"1234" + han + han, 8, "1234…"},            // never half a character
      {"12" + han + "xyzw", 8, "12" + han + "…"},  // 5 bytes kept, then the ellipsis
      {"a\r\nb\x1b", 512, "a\\r\\nb\\x1b"},        // control characters visible
      {"abc\n\n\n\n", 8, "abc\\n…"},               // never half an escape
      {"\xff\xfe", 512, "\xff\xfe"},               // bytes that are no UTF-8 pass as they are
      {std::string(100, 'x'), 1, "…"},             // no room below the ellipsis
  };
  for (const Case& c : cases) {
    std::string got = ShortText(c.text, c.max);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_LE(got.size(), std::max<std::size_t>(c.max, 3)) << c.text;
  }
  // A megabyte from a server becomes at most the default's 512 bytes.
  std::string big = ShortText(std::string(1 << 20, 'x'));
  EXPECT_EQ(big.size(), kShortTextBytes);
  EXPECT_TRUE(big.ends_with("…"));
}

}  // namespace
}  // namespace corvane
