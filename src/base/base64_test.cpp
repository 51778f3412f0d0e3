#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace corvane::base64 {
namespace {

TEST(Base64, RoundTripAndRejects) {
  struct Case {
    std::string_view plain, text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.plain), c.text);
    EXPECT_EQ(Decode(c.text), std::string(c.plain));
  }
  // A 64-character hex key is not base64 of anything canonical of its length
  // only by chance; these are plainly invalid.
  for (std::string_view bad : {"Zg=", "Zh==", "Z===", "Zm9v!", "Zm9vYg=a"}) {
    EXPECT_EQ(Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace corvane::base64
