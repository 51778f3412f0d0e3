/*
 * Checks that a name can be taken once, that a second attempt reports Busy, and that the lock
 * follows a moved object until Release frees the name.
 */
#include "platform/session/instance_lock.hpp"

#include <gtest/gtest.h>

#include "platform/secrets/random.hpp"

namespace corvane::platform {
namespace {

TEST(InstanceLock, SecondAcquireIsBusyUntilReleased) {
  const std::string name = "Global\\corvane-test-" + RandomHex(4);
  Result<InstanceLock> first = InstanceLock::Acquire(name);
  ASSERT_TRUE(first) << first.error().Text();
  Result<InstanceLock> second = InstanceLock::Acquire(name);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorKind::Busy));

  // The move must carry the lock along without freeing it for a moment in between.
  InstanceLock moved = std::move(*first);
  EXPECT_TRUE(moved.Held());
  EXPECT_FALSE(InstanceLock::Acquire(name));
  moved.Release();
  Result<InstanceLock> third = InstanceLock::Acquire(name);
  EXPECT_TRUE(third);
}

}  // namespace
}  // namespace corvane::platform
