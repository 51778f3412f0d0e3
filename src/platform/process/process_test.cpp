/*
 * Checks the behaviour of child processes that every platform must share, by starting a fake
 * client and reading back what it logged. A test sets the mode variable, which the child inherits,
 * then starts it and compares its exit code, log entries or output. Where a test needs the child
 * to be up, it polls the start log before going on. Waiting is checked from the same thread and
 * from a second one, with a kill or a stop request arriving meanwhile.
 */
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/session/env.hpp"
#include "support/lib/fake_programs.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeFrpcPath;
using testing::ReadFakeFrpcStarts;

// Checks the condition before the deadline, so it is tried at least once, and once more after the
// last sleep. The limit is therefore not exact: a slow condition can overrun it.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Every test runs the fake frp client with its own start log.
class ProcessTest : public ::testing::Test {
 protected:
  // Set in this process, because Start takes no environment and children inherit this one.
  void SetUp() override { SetEnv("FAKE_FRPC_LOG", log_); }
  void TearDown() override {
    UnsetEnv("FAKE_FRPC_LOG");
    UnsetEnv("FAKE_FRPC_MODE");
  }
  std::vector<testing::FakeFrpcStart> Starts() const { return ReadFakeFrpcStarts(log_); }

  testing::TempDir dir_;
  // Must stay below dir_: members are initialised in the order they are declared, and this one
  // uses it.
  std::string log_ = dir_.File("starts.log");
};

// Empty, quoted and backslash-ended arguments are the ones that break when a command line is
// joined and split again, as happens on Windows. The program name is not part of the logged list.
TEST_F(ProcessTest, ArgumentsArriveExactly) {
  SetEnv("FAKE_FRPC_MODE", "exit:0:0");
  const std::vector<std::string> args = {
      "-c",        "with space",     "",          R"(say "hi")",       R"(trailing\)",
      R"(dir x\)", R"(back\"slash)", R"(a\\b c)", R"(\\server\share)", "tab\tin",
      "中文 路径", "-flag=value"};
  ProcessOptions options;
  HideWindow(options);
  auto child = Process::Start(FakeFrpcPath(), args, options);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  auto code = child->Wait();
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  EXPECT_EQ(*code, 0);
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  // Equal pids show that the program was started directly, with no process in between.
  EXPECT_EQ(starts[0].pid, child->Pid());
  EXPECT_EQ(starts[0].args, args);
}

// The first Wait reaps the child and keeps the code; later calls answer from the stored 7, as the
// system can report an ended child only once.
TEST_F(ProcessTest, WaitGivesTheExitCodeEveryTime) {
  SetEnv("FAKE_FRPC_MODE", "exit:7:50");
  auto child = Process::Start(FakeFrpcPath(), {});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  EXPECT_EQ(child->Wait().value_or(-1), 7);
  EXPECT_EQ(child->Wait().value_or(-1), 7);
  EXPECT_TRUE(child->Kill().has_value());  // already ended: no error
}

TEST_F(ProcessTest, KillEndsTheChildAtOnce) {
  SetEnv("FAKE_FRPC_MODE", "run");
  auto child = Process::Start(FakeFrpcPath(), {"-c", "x"});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  // Without this the kill could land before the program is up, and the test would not show that a
  // running one ends.
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 1; }));
  ASSERT_TRUE(ProcessExists(child->Pid()));

  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(child->Kill().has_value());
  auto code = child->Wait();
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  // The exact code depends on the platform (137 on Linux), so only success is ruled out.
  EXPECT_NE(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // True only after Wait: on Linux a child that ended but was not reaped still counts as existing.
  EXPECT_FALSE(ProcessExists(child->Pid()));
}

TEST_F(ProcessTest, TryWaitTellsRunningFromEnded) {
  SetEnv("FAKE_FRPC_MODE", "exit:5:300");
  auto child = Process::Start(FakeFrpcPath(), {});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  // Two layers: the outer result says whether the look worked, the inner optional is empty while
  // the child runs.
  auto running = child->TryWait();
  ASSERT_TRUE(running.has_value()) << running.error().Text();
  EXPECT_FALSE(running->has_value()) << "a child that is still running has no exit code";

  std::optional<std::int64_t> code;
  ASSERT_TRUE(Eventually([&] {
    auto r = child->TryWait();
    // A failed look counts as no code yet, so a lasting error shows up as a timeout of Eventually.
    if (r && *r) code = **r;
    return code.has_value();
  }));
  EXPECT_EQ(*code, 5);
  EXPECT_EQ(child->Wait().value_or(-1), 5);  // Wait after TryWait reaped it
  EXPECT_EQ(child->TryWait().value_or(std::nullopt), std::optional<std::int64_t>(5));
  EXPECT_FALSE(ProcessExists(child->Pid()));
}

TEST_F(ProcessTest, WaitUntilEndsAtTheChildsExitOrAtTheStop) {
  // The child's end: its code, as soon as it comes.
  SetEnv("FAKE_FRPC_MODE", "exit:7:300");
  auto quick = Process::Start(FakeFrpcPath(), {});
  ASSERT_TRUE(quick.has_value()) << quick.error().Text();
  // No stop is ever requested on this source, so only the child's exit can end the wait.
  std::stop_source never;
  auto ended = quick->WaitUntil(never.get_token());
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  EXPECT_EQ(*ended, std::optional<std::int64_t>(7));

  // The stop: nothing, at once, and the child still runs.
  SetEnv("FAKE_FRPC_MODE", "run");
  auto child = Process::Start(FakeFrpcPath(), {});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return child->WaitUntil(stop.get_token()); });
  // Still blocked after 300 ms, which shows that WaitUntil does not return before there is a stop
  // or an exit.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  // The stop must wake the wait by itself, as this child does not end on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  auto stopped = waiting.get();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  EXPECT_FALSE(stopped->has_value());
  EXPECT_TRUE(ProcessExists(child->Pid()));
  // The stop left the child running, so the test has to end and reap it.
  ASSERT_TRUE(child->Kill().has_value());
  EXPECT_TRUE(child->Wait().has_value());
}

TEST_F(ProcessTest, KillWhileAnotherThreadWaits) {
  SetEnv("FAKE_FRPC_MODE", "run");
  auto child = Process::Start(FakeFrpcPath(), {});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  // Starts as a failure, so the check below passes only if Wait really stored a code.
  Result<std::int64_t> code = Fail("not waited");
  std::jthread waiter([&] { code = child->Wait(); });
  // The log entry proves that the child runs, not that the waiter already blocks; Kill has to work
  // in either order.
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 1; }));
  ASSERT_TRUE(child->Kill().has_value());
  // Joined before code is read, since the waiter thread writes it.
  waiter.join();
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  EXPECT_NE(*code, 0);
  EXPECT_FALSE(ProcessExists(child->Pid()));
}

TEST_F(ProcessTest, MissingExecutableFailsAtStart) {
  struct Case {
    std::string path, named;
  };
  // The full path fails when the program is started, the bare name already in the PATH search.
  // Both must give NotFound and name the program in the text.
  const Case cases[] = {{dir_.File("missing-frpc"), "missing-frpc"},
                        {"corvane-no-such-program", "corvane-no-such-program"}};
  for (const auto& c : cases) {
    auto child = Process::Start(c.path, {"-c", "x"});
    ASSERT_FALSE(child.has_value()) << c.path;
    EXPECT_TRUE(child.error().Is(ErrorKind::NotFound)) << child.error().Text();
    EXPECT_NE(child.error().Text().find(c.named), std::string::npos) << child.error().Text();
  }
  EXPECT_TRUE(Starts().empty());
}

TEST_F(ProcessTest, OutputIsAppendedToTheFile) {
  SetEnv("FAKE_FRPC_MODE", "exit:0:0");
  std::string out = dir_.File("child.log");
  testing::WriteFile(out, "before\n");
  ProcessOptions options;
  options.outputPath = out;
  // Two runs, so that truncating at the second start would show as well as losing the line written
  // before the first.
  for (int i = 0; i < 2; ++i) {
    auto child = Process::Start(FakeFrpcPath(), {}, options);
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    ASSERT_EQ(child->Wait().value_or(-1), 0);
  }
  const std::string once = "fake_frpc: stdout\nfake_frpc: stderr\n";
  EXPECT_EQ(testing::ReadFile(out), "before\n" + once + once);
}

TEST_F(ProcessTest, BareNameIsFoundOnThePath) {
#ifdef _WIN32
  const std::string file = "corvane-tool.exe";
#else
  const std::string file = "corvane-tool";
#endif
  std::filesystem::create_directory(dir_.File("bin"));
  std::filesystem::copy_file(FakeFrpcPath(), dir_.File("bin") + "/" + file);
  auto oldPath = GetEnv("PATH");
  SetEnv("PATH", dir_.File("bin"));
  SetEnv("FAKE_FRPC_MODE", "exit:0:0");
  auto child = Process::Start("corvane-tool", {"-c", "found"});
  // PATH goes back before the first assertion, because a failed ASSERT leaves the test at once.
  SetEnv("PATH", oldPath.value_or(""));
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  EXPECT_EQ(child->Wait().value_or(-1), 0);
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(Starts()[0].args, (std::vector<std::string>{"-c", "found"}));
}

}  // namespace
}  // namespace corvane::platform
