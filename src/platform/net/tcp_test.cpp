#include "platform/net/tcp.hpp"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TcpConnectable, RefusedUntilListeningThenOpens) {
  auto listener = TcpListener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  int port = listener->Port();
  ASSERT_GT(port, 0);

  auto before = Clock::now();
  EXPECT_FALSE(TcpConnectable("127.0.0.1", port, 2000ms));
  EXPECT_LT(Clock::now() - before, 1500ms) << "a refusal must not wait for the time-out";

  ASSERT_TRUE(listener->Listen(16).has_value());
  EXPECT_TRUE(TcpConnectable("127.0.0.1", port, 2000ms));
  EXPECT_TRUE(TcpConnectable("localhost", port, 2000ms));

  // A taken port cannot be bound twice.
  EXPECT_FALSE(TcpListener::Bind("127.0.0.1", port).has_value());
  EXPECT_FALSE(TcpListener::Bind("not-an-address", 0).has_value());
}

TEST(TcpConnectable, GivesUpAtTheTimeOut) {
  // A listener whose queue is full drops new connection attempts unanswered,
  // so the attempt can only end by the time-out. The probes that succeed
  // fill the queue: their connections wait there until accepted.
  auto listener = TcpListener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  ASSERT_TRUE(listener->Listen(0).has_value());
  for (int i = 0; i < 16; ++i) {
    auto before = Clock::now();
    if (TcpConnectable("127.0.0.1", listener->Port(), 300ms)) continue;
    auto took = Clock::now() - before;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
    return;
  }
  GTEST_SKIP() << "this system does not drop connections to a full listener";
}

}  // namespace
}  // namespace corvane::platform
