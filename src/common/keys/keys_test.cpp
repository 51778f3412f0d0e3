/*
 * Checks that keys have two lower-case hexadecimal characters per random byte.
 */
#include "common/keys/keys.hpp"

#include <gtest/gtest.h>

#include "common/meta/meta.hpp"
#include "platform/session/env.hpp"

namespace corvane::keys {
namespace {

bool AllLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Keys, SizesAndAlphabet) {
  EXPECT_EQ(RandomHex(0), "");
  std::string ipc = NewIPCToken(), mk = NewMachineKey();
  EXPECT_EQ(ipc.size(), 48u);
  EXPECT_EQ(mk.size(), 64u);
  EXPECT_TRUE(AllLowerHex(ipc));
  EXPECT_TRUE(AllLowerHex(mk));
  // A second key must differ, which would catch a source that returns constant output.
  EXPECT_NE(NewMachineKey(), mk);
}

}  // namespace
}  // namespace corvane::keys
