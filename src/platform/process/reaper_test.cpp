/*
 * Runs a fake program as a real child and checks both sides of the Reaper: ended children are
 * collected, whether they end before or after adoption, and running ones survive its destruction.
 */
#include "platform/process/reaper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/session/env.hpp"
#include "support/lib/fake_programs.hpp"
#include "support/lib/testdir.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

class ReaperTest : public ::testing::Test {
 protected:
  // Keeps one test's mode from reaching the children of the next.
  void TearDown() override { UnsetEnv("FAKE_FRPC_MODE"); }

  Process StartChild(const std::string& mode) {
    // Set before the start, because the child takes its environment from this process.
    SetEnv("FAKE_FRPC_MODE", mode);
    Result<Process> p = Process::Start(testing::FakeFrpcPath(), {});
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return std::move(*p);
  }
};

// A finished child that nobody collects still counts as existing on Linux, so
// its disappearance shows that the reaper collected it.
TEST_F(ReaperTest, CollectsChildrenThatEnd) {
  struct Case {
    const char* what;
    const char* mode;
    bool killAfterAdoption;
  } cases[] = {
      {"ended before adoption", "exit:3:0", false},
      {"killed after adoption", "run", true},
  };
  for (const Case& c : cases) {
    Reaper reaper;
    Process child = StartChild(c.mode);
    int pid = child.Pid();
    // Gives the child time to end, so that Adopt receives a finished process.
    if (!c.killAfterAdoption) std::this_thread::sleep_for(300ms);
    reaper.Adopt(std::move(child));
    if (c.killAfterAdoption) {
      EXPECT_TRUE(ProcessExists(pid)) << c.what;
      testing::KillProcessId(pid);
    }
    // Polled, since on Linux the collecting happens on the reaper's own thread.
    EXPECT_TRUE(testing::Eventually([&] { return !ProcessExists(pid); })) << c.what;
    EXPECT_TRUE(testing::Eventually([&] { return reaper.Pending() == 0; })) << c.what;
  }
}

TEST_F(ReaperTest, DestructionLeavesRunningChildrenRunning) {
  Process child = StartChild("run");
  int pid = child.Pid();
  auto started = std::chrono::steady_clock::now();
  {
    Reaper reaper;
    reaper.Adopt(std::move(child));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Leaves time for a child that was wrongly ended to disappear before the check.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ProcessExists(pid));
  testing::KillProcessId(pid);
#ifndef _WIN32
  waitpid(pid, nullptr, 0);  // no longer watched: collected here
#endif
}

}  // namespace
}  // namespace corvane::platform
