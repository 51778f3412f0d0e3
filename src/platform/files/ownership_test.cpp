#include "platform/files/ownership.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/net/tcp.hpp"

namespace corvane::platform {
namespace {

// A listener is found while other sockets come and go (the system's table
// grows between asking its size and reading it; that once read as "nothing
// listens", and a console took a live agent's endpoint for stale).
TEST(Ownership, AListenerIsFoundWhileOtherSocketsComeAndGo) {
  TcpListener listener = TcpListener::Bind("127.0.0.1", 0).value();
  ASSERT_TRUE(listener.Listen(4));
  std::atomic<bool> stop = false;
  std::jthread churn([&] {
    while (!stop) {
      Result<TcpListener> other = TcpListener::Bind("127.0.0.1", 0);
      if (other) (void)other->Listen(4);
    }
  });
  int missed = 0;
  for (int i = 0; i < 100; ++i) {
    Result<PortListener> found = LoopbackListener(listener.Port());
    if (!found) ++missed;
  }
  stop = true;
  EXPECT_EQ(missed, 0);
}

}  // namespace
}  // namespace corvane::platform
