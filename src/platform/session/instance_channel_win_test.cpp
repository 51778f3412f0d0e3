#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/session/env.hpp"
#include "platform/session/instance_channel.hpp"
#include "platform/session/instance_lock.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
namespace {

std::string UniqueName(const std::string& tag) {
  return "corvane.test.channel.win." + tag + "." + std::to_string(ProcessId());
}

// A rival server of the name's pipe, made as alike to the listener's as
// possible so that the system would let the two share the pipe; null when the
// system refused it.
HANDLE RivalPipe(const std::string& name) {
  HANDLE h = CreateNamedPipeW(Widen("\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_INBOUND,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

TEST(InstanceChannelWin, NobodyElseServesTheListenersPipe) {
  const std::string name = UniqueName("rival");
  {
    auto listener = InstanceListener::Listen(name, [](std::string) {});
    ASSERT_TRUE(listener) << listener.error().Text();
    HANDLE rival = RivalPipe(name);
    EXPECT_EQ(rival, nullptr) << "a second server joined the listener's pipe";
    if (rival != nullptr) CloseHandle(rival);
  }
  // The other way round: the pipe is someone else's before we listen.
  HANDLE squatter = RivalPipe(name);
  ASSERT_NE(squatter, nullptr);
  auto listener = InstanceListener::Listen(name, [](std::string) {});
  CloseHandle(squatter);
  ASSERT_FALSE(listener);
  EXPECT_FALSE(listener.error().Is(ErrorKind::Busy)) << listener.error().Text();
}

TEST(InstanceChannelWin, TheNameIsHeldPerLogonSession) {
  const std::string name = UniqueName("scope");
  struct Case {
    std::string heldMutex;
    bool busy;
  };
  const Case cases[] = {{"Local\\" + name, true}, {"Global\\" + name, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heldMutex);
    Result<InstanceLock> held = InstanceLock::Acquire(c.heldMutex);
    ASSERT_TRUE(held) << held.error().Text();
    auto listener = InstanceListener::Listen(name, [](std::string) {});
    EXPECT_EQ(!listener && listener.error().Is(ErrorKind::Busy), c.busy)
        << (listener ? "listening" : listener.error().Text());
  }
}

}  // namespace
}  // namespace corvane::platform
