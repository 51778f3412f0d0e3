/*
 * Puts a supervisor of a child process through start, crash, retry, restart and stop, with a fake
 * client as the child and real delays between restarts. The fixture gives the supervisor a clock
 * moved by hand, so a run can look minutes long, while the gaps the tests measure go by the steady
 * clock. Results are read back from two sides: log lines caught by a sink, and start records kept
 * in a file. The fake's behaviour comes from environment variables, which must be set before the
 * child starts.
 */
#include "agent/frpcsup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/lib/fakefrpc.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::SetEnv;
using platform::UnsetEnv;

const std::string kSkipped = "agent: frpc 托管已禁用(-frpc-disabled),跳过启动";
const std::string kStartFailed = "agent: frpc 启动失败(将在退避后重试): ";

// The condition is tested again after each sleep and before the deadline check, so one that turns
// true during the last sleep still counts.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Collects the log lines, without their date prefix, with the moment each
// arrived.
class LogCapture {
 public:
  struct Entry {
    Clock::time_point at;
    std::string text;
  };
  LogCapture() {
    log::SetSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      // The sample date only supplies a length of 20 characters; every line must carry such a
      // prefix and end in a line feed.
      std::string text = line.substr(std::string("2026/01/02 03:04:05 ").size());
      text.pop_back();  // the line feed
      entries_.push_back({Clock::now(), text});
    });
  }
  // The sink holds this object's address, so it has to go before the mutex and the entries do.
  ~LogCapture() { log::SetSink({}); }

  // Returns a copy taken under the lock, so a test can walk it while the supervisor goes on
  // logging.
  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& e : Entries()) texts.push_back(e.text);
    return texts;
  }
  size_t Size() const { return Entries().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// A clock that stands still until the test moves it.
struct ManualClock {
  // Atomic because the test moves it while the supervisor may be reading it on another thread.
  std::atomic<std::int64_t> ms{0};
  FrpcSupervisorOptions::Clock::time_point base = FrpcSupervisorOptions::Clock::now();
  FrpcSupervisorOptions::Clock::time_point Now() const {
    return base + std::chrono::milliseconds(ms.load());
  }
  void Advance(std::chrono::seconds s) { ms += std::chrono::milliseconds(s).count(); }
};

// Every test supervises the fake frp client with its own start log; at the
// end, after the supervisor is gone, none of the children it started may
// still exist.
class FrpcSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(conf_, "serverAddr = \"relay.example\"\n");
    SetEnv("FAKE_FRPC_LOG", startLog_);
    SetEnv("FAKE_FRPC_CONF_COPY", dir_.File("conf-copy.toml"));
  }
  void TearDown() override {
    // Released first, because the loop below asks just once per pid, without polling: the children
    // must be gone when this returns.
    sup_.reset();
    for (const auto& start : Starts()) {
      EXPECT_FALSE(platform::ProcessExists(start.pid)) << "child left behind: " << start.pid;
    }
    UnsetEnv("FAKE_FRPC_LOG");
    UnsetEnv("FAKE_FRPC_CONF_COPY");
    UnsetEnv("FAKE_FRPC_MODE");
  }

  // Only the clock is replaced. The restart delay stays real, which is why the tests sleep for
  // longer than a second to show that nothing more happens.
  frpcSupervisor& Make(bool enabled, std::string path = testing::FakeFrpcPath()) {
    FrpcSupervisorOptions options;
    options.now = [this] { return clock_.Now(); };
    sup_ = newFrpcSupervisor(std::move(path), conf_, enabled, std::move(options));
    return *sup_;
  }
  std::vector<testing::FakeFrpcStart> Starts() const {
    return testing::ReadFakeFrpcStarts(startLog_);
  }
  bool WaitStarts(size_t n) {
    return Eventually([&] { return Starts().size() >= n; });
  }
  std::string ErrText() const {
    auto err = sup_->Err();
    return err ? err->Text() : "<none>";
  }

  // Order matters here: the two paths are built from dir_, and sup_ comes last so that it is
  // destroyed before the clock and the log capture it uses.
  testing::TempDir dir_;
  std::string conf_ = dir_.File("frpc.toml");
  std::string startLog_ = dir_.File("starts.log");
  ManualClock clock_;
  LogCapture log_;
  std::shared_ptr<frpcSupervisor> sup_;
};

TEST_F(FrpcSupervisorTest, DisabledNeverStartsAChild) {
  auto& sup = Make(false);
  sup.Start();
  sup.Start();
  EXPECT_EQ(log_.Texts(), (std::vector<std::string>{kSkipped, kSkipped}));
  EXPECT_FALSE(sup.Running());
  EXPECT_EQ(ErrText(), "<none>");

  sup.Restart();
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(log_.Size(), 2u);
  EXPECT_FALSE(sup.Running());
  EXPECT_TRUE(Starts().empty());
}

TEST_F(FrpcSupervisorTest, MissingExecutableIsRetriedEverySecond) {
  auto& sup = Make(true, dir_.File("no-such-frpc"));
  sup.Start();
  // The first line comes from Start itself, the second from the retry about a second later.
  ASSERT_TRUE(Eventually([&] { return log_.Size() >= 2; }));
  EXPECT_FALSE(sup.Running());
  auto err = sup.Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find("no-such-frpc"), std::string::npos) << err->Text();

  // Starts in between fail at once but find the pending restart and add none.
  sup.Start();
  sup.Start();
  EXPECT_EQ(log_.Size(), 4u);
  // Room for the retries due after about 1 s and 2 s. With the four lines so far that makes six; a
  // seventh is tolerated.
  std::this_thread::sleep_for(2500ms);
  sup.Stop();
  auto entries = log_.Entries();
  ASSERT_GE(entries.size(), 6u);
  EXPECT_LE(entries.size(), 7u);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].text, kStartFailed + err->Text());
    // The retries, apart from the two direct starts, come a second apart.
    if (i == 1 || i >= 4) {
      // Entries 2 and 3 are the direct starts, so entry 4 is measured from entry 1, the retry
      // before it, and entry 5 from entry 4.
      auto gap = entries[i].at - entries[i == 4 ? 1 : i - 1].at;
      EXPECT_GE(gap, 900ms) << i;
      EXPECT_LT(gap, 2500ms) << i;
    }
  }

  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(log_.Size(), entries.size()) << "no retry after Stop";
}

TEST_F(FrpcSupervisorTest, EndedChildIsLoggedAndRestarted) {
  // One step per start: the first child ends with status 3, the second with 0, the third stays up.
  // Each clock advance below must land before the running child ends, or its run would look
  // shorter.
  SetEnv("FAKE_FRPC_MODE", "exit:3:800,exit:0:800,run");
  auto& sup = Make(true);
  sup.Start();
  EXPECT_TRUE(sup.Running());
  // Exactly 300 seconds is still a short run.
  clock_.Advance(300s);
  ASSERT_TRUE(Eventually([&] { return log_.Size() == 1; }));
  EXPECT_EQ(log_.Texts()[0], "agent: frpc 退出(exit status 3),1s 后重启");
  EXPECT_EQ(ErrText(), "exit status 3");
  EXPECT_FALSE(sup.Running());

  ASSERT_TRUE(WaitStarts(2));
  // Measured from the log line of the end, so it covers the whole delay; 900 ms leaves some slack
  // below the second.
  EXPECT_GE(Clock::now() - log_.Entries()[0].at, 900ms);
  ASSERT_TRUE(Eventually([&] { return sup.Running(); }));
  EXPECT_EQ(ErrText(), "exit status 3") << "the last error stays while the new child runs";

  // 301 seconds is a long run: restarted at once; a clean end clears the error.
  clock_.Advance(301s);
  // The second child started at 300 s on the manual clock and ends at 601 s, a run of 301 s.
  ASSERT_TRUE(Eventually([&] { return log_.Size() == 2; }));
  EXPECT_EQ(log_.Texts()[1], "agent: frpc 退出(<nil>),0s 后重启");
  ASSERT_TRUE(WaitStarts(3));
  EXPECT_LT(Clock::now() - log_.Entries()[1].at, 900ms);
  EXPECT_EQ(ErrText(), "<none>");

  auto starts = Starts();
  ASSERT_EQ(starts.size(), 3u);
  for (const auto& s : starts) EXPECT_EQ(s.args, (std::vector<std::string>{"-c", conf_}));
  EXPECT_EQ(log_.Size(), 2u);
}

TEST_F(FrpcSupervisorTest, RestartReplacesTheChildSilently) {
  auto& sup = Make(true);
  sup.Start();
  ASSERT_TRUE(WaitStarts(1));
  int first = Starts()[0].pid;

  auto before = Clock::now();
  sup.Restart();
  // Checked without polling: the new child has to count as running by the time Restart returns.
  EXPECT_TRUE(sup.Running());
  ASSERT_TRUE(WaitStarts(2));
  // Less than the one-second delay, so the replacement did not go through the retry path.
  EXPECT_LT(Clock::now() - before, 900ms);
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(first); }));
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(log_.Texts().empty()) << "a killed child leaves no log line";
  EXPECT_EQ(ErrText(), "<none>");
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].args, starts[0].args);
  EXPECT_EQ(starts[1].args, (std::vector<std::string>{"-c", conf_}));
  // The copy shows that the path given after -c led the child to the supervisor's file.
  EXPECT_EQ(testing::ReadFile(dir_.File("conf-copy.toml")), testing::ReadFile(conf_));

  sup.Stop();
  EXPECT_FALSE(sup.Running());
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(starts[1].pid); }));
  EXPECT_TRUE(log_.Texts().empty());
}

TEST_F(FrpcSupervisorTest, StartDuringPendingRestartStartsOnce) {
  SetEnv("FAKE_FRPC_MODE", "exit:3:100,run");
  auto& sup = Make(true);
  sup.Start();
  // The line tells that the child has ended, so the next Start falls within the one-second delay.
  ASSERT_TRUE(Eventually([&] { return log_.Size() == 1; }));
  sup.Start();
  EXPECT_TRUE(sup.Running());
  ASSERT_TRUE(WaitStarts(2));
  // The pending restart finds a child when it fires and starts none.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_TRUE(sup.Running());
  EXPECT_EQ(log_.Size(), 1u);
}

TEST_F(FrpcSupervisorTest, StopEndsEverythingForGood) {
  SetEnv("FAKE_FRPC_MODE", "exit:3:100,run");
  auto& sup = Make(true);
  sup.Start();
  ASSERT_TRUE(Eventually([&] { return log_.Size() == 1; }));
  sup.Stop();  // a restart is pending now
  // Stopping twice is allowed, and neither Start nor Restart revives a stopped supervisor: the
  // counts below stay at one start and one line.
  sup.Stop();
  sup.Start();
  sup.Restart();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_FALSE(sup.Running());
  EXPECT_EQ(log_.Size(), 1u);
}

}  // namespace
}  // namespace corvane::agent
