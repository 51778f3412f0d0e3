/*
 * Checks the hex formatters and the percent decoder against small tables, including zero, empty
 * input and malformed escapes.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Hex, BytesAndNumbers) {
  const unsigned char b[] = {0x0a, 0xff, 0x00};
  EXPECT_EQ(Hex(b, 3), "0aff00");
  EXPECT_EQ(Hex(b, 0), "");
  struct Case {
    std::uint32_t v;
    const char* plain;
    const char* eight;
  };
  for (const Case& c : {Case{0, "0", "00000000"}, Case{0x1f, "1f", "0000001f"},
                        Case{0xc0000022u, "c0000022", "c0000022"}}) {
    EXPECT_EQ(HexNumber(c.v), c.plain);
    EXPECT_EQ(HexNumber8(c.v), c.eight);
  }
}

// Only a literal '+' can become a space: with plusIsSpace set, "a+b%2Bc" gives "a b+c", because
// the plus decoded from %2B stays.
TEST(Hex, PercentDecode) {
  struct Case {
    const char* text;
    bool plusIsSpace;
    const char* want;
  } cases[] = {
      {"us%3Aer:p%40ss", false, "us:er:p@ss"},
      {"a+b%2Bc", false, "a+b+c"},
      {"a+b%2Bc", true, "a b+c"},
      {"%zz%4", false, "%zz%4"},
      {"%41%", false, "A%"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.text, c.plusIsSpace), c.want) << c.text;
  }
}

}  // namespace
}  // namespace corvane
