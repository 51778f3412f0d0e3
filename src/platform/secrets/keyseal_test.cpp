/*
 * Checks sealing through its two public functions, so the same expectations hold for either cipher
 * behind them. One test covers the way there and back, one alters each input of the opening call
 * in turn, and one tries keys of other lengths.
 */
#include "platform/secrets/keyseal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::platform {
namespace {

// Exactly 32 characters, the length the key check demands.
const std::string kKey = "0123456789ABCDEFghijklmnopqrstuv";
const std::string kContext = "corvane test context";

TEST(KeySeal, RoundTripsWithAFreshNonceEachTime) {
  for (std::string plain : {std::string(), std::string("x"), std::string(5000, '\x7f')}) {
    Result<std::string> a = SealWithKey(kKey, plain, kContext);
    Result<std::string> b = SealWithKey(kKey, plain, kContext);
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_TRUE(b) << b.error().Text();
    // Equal inputs must still differ once sealed, even for the empty text, since the nonce is
    // drawn anew.
    EXPECT_NE(*a, *b);
    if (plain.size() > 16) {  // a short text may turn up in random bytes by chance
      EXPECT_EQ(a->find(plain), std::string::npos);
    }
    for (const std::string& sealed : {*a, *b}) {
      Result<std::string> back = UnsealWithKey(kKey, sealed, kContext);
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(KeySeal, RefusesEveryAlteration) {
  const std::string plain = "{\"args\":[\"--x\"],\"cwd\":\"/home/u\"}";
  Result<std::string> sealed = SealWithKey(kKey, plain, kContext);
  ASSERT_TRUE(sealed);
  // Every single bit flip anywhere (nonce, cipher text, tag) is caught.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] ^= 0x04;
    EXPECT_FALSE(UnsealWithKey(kKey, bad, kContext)) << "byte " << i;
  }
  std::string otherKey = kKey;
  // Turns the final 'v' (0x76) into 'w' (0x77), a key that differs in a single bit.
  otherKey[31] = 'w';
  EXPECT_FALSE(UnsealWithKey(otherKey, *sealed, kContext));
  EXPECT_FALSE(UnsealWithKey(kKey, *sealed, "another context"));
  EXPECT_FALSE(UnsealWithKey(kKey, sealed->substr(0, sealed->size() - 1), kContext));
  // An extra byte moves the window in which the tag is looked for.
  EXPECT_FALSE(UnsealWithKey(kKey, *sealed + "x", kContext));
  EXPECT_FALSE(UnsealWithKey(kKey, "", kContext));
  // These 32 bytes are too short where 24 + 16 are the minimum, but pass a minimum of 12 + 16 and
  // then fail on the tag.
  EXPECT_FALSE(UnsealWithKey(kKey, plain, kContext));
}

TEST(KeySeal, RefusesKeysOfTheWrongLength) {
  // Lengths 0, 31 and 33.
  for (const std::string& key : {std::string(), kKey.substr(0, 31), kKey + "x"}) {
    EXPECT_FALSE(SealWithKey(key, "p", kContext)) << key.size();
    EXPECT_FALSE(UnsealWithKey(key, std::string(64, 'a'), kContext)) << key.size();
  }
}

}  // namespace
}  // namespace corvane::platform
