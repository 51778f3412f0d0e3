#include "server/accounts/throttle.hpp"

#include <gtest/gtest.h>

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using Clock = Throttle::Clock;

TEST(Throttle, WaitsGrowAfterTheFreeFailuresAndEnd) {
  Throttle t;
  const Clock::time_point t0{};
  for (int i = 0; i < 4; ++i) t.Failed("user:alice", t0);
  EXPECT_EQ(t.Wait("user:alice", t0), 0s) << "four failures are free";
  t.Failed("user:alice", t0);
  EXPECT_EQ(t.Wait("user:alice", t0), 60s);
  EXPECT_EQ(t.Wait("user:alice", t0 + 59s), 1s);
  EXPECT_EQ(t.Wait("user:alice", t0 + 60s), 0s);
  EXPECT_EQ(t.Wait("user:bob", t0), 0s) << "keys are counted apart";

  t.Failed("user:alice", t0 + 60s);
  EXPECT_EQ(t.Wait("user:alice", t0 + 60s), 120s);
  for (int i = 0; i < 10; ++i) t.Failed("user:alice", t0 + 61s);
  EXPECT_EQ(t.Wait("user:alice", t0 + 61s), 15min) << "capped";
  // Failures leave the window: the real owner is never locked out for ever.
  EXPECT_EQ(t.Wait("user:alice", t0 + 61s + 15min), 0s);
}

TEST(Throttle, SuccessClearsItsKeyOnly) {
  Throttle t;
  const Clock::time_point t0{};
  for (int i = 0; i < 5; ++i) {
    t.Failed("user:alice", t0);
    t.Failed("addr:10.0.0.1", t0);
  }
  t.Succeeded("user:alice");
  EXPECT_EQ(t.Wait("user:alice", t0), 0s);
  EXPECT_EQ(t.Wait("addr:10.0.0.1", t0), 60s);
}

// The owner's own typos at an address do not lock out the owner who just
// signed in from there; the trust ends with the window.
TEST(Throttle, ATrustedKeyIsTrustedForTheWindow) {
  Throttle t({.maxKeys = 2});
  const Clock::time_point t0{};
  EXPECT_FALSE(t.Trusted("alice@a", t0));
  t.Trust("alice@a", t0);
  EXPECT_TRUE(t.Trusted("alice@a", t0 + 14min));
  EXPECT_FALSE(t.Trusted("alice@a", t0 + 15min));
  EXPECT_FALSE(t.Trusted("bob@a", t0)) << "keys are apart";
  // Beyond its bound the oldest trust goes first.
  t.Trust("bob@a", t0 + 1s);
  t.Trust("carol@a", t0 + 2s);
  EXPECT_FALSE(t.Trusted("alice@a", t0 + 2s));
  EXPECT_TRUE(t.Trusted("bob@a", t0 + 2s));
  EXPECT_TRUE(t.Trusted("carol@a", t0 + 2s));
}

TEST(Throttle, ForgetsTheOldestKeysBeyondItsBound) {
  Throttle t({.maxKeys = 3});
  const Clock::time_point t0{};
  for (int i = 0; i < 5; ++i) t.Failed("old", t0);
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 5; ++i) t.Failed("key" + std::to_string(k), t0 + 1s);
  }
  EXPECT_EQ(t.Wait("old", t0 + 1s), 0s);
  EXPECT_GT(t.Wait("key2", t0 + 1s), 0s);
}

}  // namespace
}  // namespace corvane::server
