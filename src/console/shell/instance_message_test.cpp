/*
 * Tests the hash, the channel name, the key rule and the sealing round trip. Expected hashes and
 * the full name are written out as literals, so a change in how they are computed fails here even
 * if it is consistent with itself. The sealing test changes the key, the sealed bytes and the
 * purpose one at a time.
 */
#include "console/shell/instance_message.hpp"

#include <gtest/gtest.h>

#include "platform/secrets/keyseal.hpp"

namespace corvane::console {
namespace {

// Exactly 32 characters, so that adding or dropping one gives a key of the wrong length.
const std::string kKey = "Corvane-test-key-0123456789abcde";

TEST(InstanceMessage, ShortHashIsFnv1aAsEightHexDigits) {
  struct Case {
    std::string text;
    std::string hash;
  };
  // Empty text leaves the hash at its starting value. The byte 0xff tells unsigned from
  // sign-extended characters.
  for (const Case& c : std::vector<Case>{
           {"", "811c9dc5"}, {"a", "e40c292c"}, {"foobar", "bf9cf968"}, {"\xff", "7a0b824e"}}) {
    EXPECT_EQ(ShortHash(c.text), c.hash) << c.text;
  }
}

TEST(InstanceMessage, NameSeparatesUsersAndConfigurationDirectories) {
  const std::string name = ConsoleInstanceName(kConsoleUniqueId, 1000, "/home/ann/.config/corvane");
  EXPECT_EQ(name, "com.quillfen.corvane.console.1000.09026a59");
  EXPECT_EQ(name, ConsoleInstanceName(kConsoleUniqueId, 1000, "/home/ann/.config/corvane"));
  EXPECT_NE(name, ConsoleInstanceName(kConsoleUniqueId, 1001, "/home/ann/.config/corvane"));
  EXPECT_NE(name, ConsoleInstanceName(kConsoleUniqueId, 1000, "/tmp/run1/corvane"));
  // Short enough for an abstract socket name (107 bytes) with a long id.
  EXPECT_LE(ConsoleInstanceName(kConsoleUniqueId, 4294967295u, std::string(4000, 'x')).size(),
            107u);
}

TEST(InstanceMessage, KeyMustBeThirtyTwoPrintableAsciiCharacters) {
  struct Case {
    std::string key;
    bool ok;
  };
  // Space and "~" are the two ends of the allowed range, and 0x7f lies just past it. The last key
  // has 30 characters and one two-byte letter, 32 bytes in all, so it fails for its content and
  // not its length.
  for (const Case& c : std::vector<Case>{{kKey, true},
                                         {std::string(32, ' '), true},
                                         {std::string(32, '~'), true},
                                         {kKey.substr(0, 31), false},
                                         {kKey + "x", false},
                                         {"", false},
                                         {kKey.substr(0, 31) + "\t", false},
                                         {kKey.substr(0, 31) + "\x7f", false},
                                         {kKey.substr(0, 30) + "\xc3\xa9", false}}) {
    EXPECT_EQ(CheckInstanceKey(c.key).has_value(), c.ok) << "[" << c.key << "]";
  }
}

TEST(InstanceMessage, SealedLaunchOpensOnlyUnderTheSameKeyUnchanged) {
  // Covers an empty message and text that JSON must escape. The explicit length 6 keeps the NUL
  // and what follows it; built from the bare literal, the string would end after "nul".
  const std::vector<LaunchMessage> messages = {
      {{}, ""},
      {{"--browser", "--no-open"}, "/home/ann"},
      {{"名字 with \"quotes\"", "a\\b", std::string("nul\0in", 6)}, "C:\\Users\\安"},
  };
  for (const LaunchMessage& m : messages) {
    Result<std::string> sealed = SealLaunch(kKey, m);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    Result<LaunchMessage> back = UnsealLaunch(kKey, *sealed);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, m);

    // Changing "C" to "c" keeps the key well formed, so the refusal comes from unsealing and not
    // from CheckInstanceKey.
    std::string otherKey = kKey;
    otherKey[0] = 'c';
    EXPECT_FALSE(UnsealLaunch(otherKey, *sealed));
    std::string tampered = *sealed;
    // Flips a single bit and leaves the length as it was.
    tampered.back() ^= 0x01;
    EXPECT_FALSE(UnsealLaunch(kKey, tampered));
  }
  // Refused by the key check before anything is sealed.
  EXPECT_FALSE(SealLaunch("short", messages[1]));
  EXPECT_FALSE(UnsealLaunch(kKey, ""));
  // The right form under the right key, but sealed for another purpose.
  Result<std::string> foreign =
      platform::SealWithKey(kKey, R"({"args":[],"cwd":"/"})", "another purpose");
  // Sealing must have worked here, or the refusal below would say nothing about the purpose.
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(UnsealLaunch(kKey, *foreign));
}

}  // namespace
}  // namespace corvane::console
