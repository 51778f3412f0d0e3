/*
 * Seals and opens a value in both scopes and checks that changed, unsealed and, outside Windows,
 * wrong-scope data is refused. The key directory is redirected to a temporary one first, so no
 * real key file is read or created.
 */
#include "platform/secrets/seal.hpp"

#include <gtest/gtest.h>

#include "platform/session/env.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

TEST(Seal, RoundTripsAndRefusesTamperedOrForeignData) {
  testing::TempDir keys;
  SetEnv("CORVANE_KEY_DIR", keys.Str());
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  for (SealScope scope : {SealScope::Machine, SealScope::User}) {
    Result<std::string> sealed = Seal(scope, secret);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    EXPECT_EQ(sealed->find(secret), std::string::npos);
    Result<std::string> back = Unseal(scope, *sealed);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, secret);

    std::string tampered = *sealed;
    // With the libsodium form the sealed value has 24 + 64 + 16 = 104 bytes, so this changes byte
    // 52, inside the cipher text.
    tampered[tampered.size() / 2] ^= 0x01;
    EXPECT_FALSE(Unseal(scope, tampered));
    // At 64 bytes it is long enough for the libsodium length check and must fail on the tag.
    EXPECT_FALSE(Unseal(scope, secret));  // a plain value is not sealed data
  }
#ifndef _WIN32
  // Data sealed for one scope does not open in the other.
  Result<std::string> machine = Seal(SealScope::Machine, secret);
  ASSERT_TRUE(machine);
  EXPECT_FALSE(Unseal(SealScope::User, *machine));
#endif
  UnsetEnv("CORVANE_KEY_DIR");
}

}  // namespace
}  // namespace corvane::platform
