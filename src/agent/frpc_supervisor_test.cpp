#include "agent/frpc_supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "platform/process/process.hpp"
#include "platform/session/env.hpp"
#include "support/lib/fake_programs.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::SetEnv;
using platform::UnsetEnv;

const std::string kSkipped = "agent: frpc 托管已禁用(-frpc-disabled),跳过启动";
const std::string kStartFailed = "agent: frpc 启动失败(将在退避后重试): ";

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
      std::string text = line.substr(std::string("2026/01/02 03:04:05 ").size());
      text.pop_back();  // the line feed
      entries_.push_back({Clock::now(), text});
    });
  }
  ~LogCapture() { log::SetSink({}); }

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
  std::atomic<std::int64_t> ms{0};
  FrpcSupervisorOptions::Clock::time_point base = FrpcSupervisorOptions::Clock::now();
  FrpcSupervisorOptions::Clock::time_point Now() const {
    return base + std::chrono::milliseconds(ms.load());
  }
  void Advance(std::chrono::seconds s) { ms += std::chrono::milliseconds(s).count(); }
};

// Restart delays as the supervisor asks for them, run out when the test says
// so: a delay of zero passes at once, any other waits until Fire (or until
// the restart is cancelled).
class ManualTimer {
 public:
  bool Sleep(std::stop_token stop, std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    requested_.push_back(delay);
    if (delay == 0ms) return true;
    const int ticket = ++armed_;
    ++waiting_;
    lock.unlock();
    bool stopped = false;  // guarded by mu_
    bool ranOut = false;
    {
      // The stop sets its flag under the lock, which the wait gives up first.
      std::stop_callback cancel(stop, [&] {
        std::lock_guard inner(mu_);
        stopped = true;
        cv_.notify_all();
      });
      lock.lock();
      cv_.wait(lock, [&] { return stopped || fired_ >= ticket; });
      ranOut = fired_ >= ticket;
      --waiting_;
      lock.unlock();
    }
    return ranOut;
  }
  // Runs out every timer armed so far.
  void Fire() {
    std::lock_guard lock(mu_);
    fired_ = armed_;
    cv_.notify_all();
  }
  // Timers armed and neither run out nor cancelled yet.
  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  std::vector<std::chrono::milliseconds> Requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> requested_;
  int armed_ = 0, fired_ = 0, waiting_ = 0;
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
    sup_.reset();
    for (const auto& start : Starts()) {
      EXPECT_FALSE(platform::ProcessExists(start.pid)) << "child left behind: " << start.pid;
    }
    UnsetEnv("FAKE_FRPC_LOG");
    UnsetEnv("FAKE_FRPC_CONF_COPY");
    UnsetEnv("FAKE_FRPC_MODE");
  }

  frpcSupervisor& Make(bool enabled, std::string path = testing::FakeFrpcPath(),
                       std::chrono::milliseconds stopGrace = 1s) {
    FrpcSupervisorOptions options;
    options.stopGrace = stopGrace;
    options.now = [this] { return clock_.Now(); };
    options.sleep = [this](std::stop_token stop, std::chrono::milliseconds delay) {
      return timer_.Sleep(stop, delay);
    };
    sup_ = newFrpcSupervisor(std::move(path), conf_, enabled, std::move(options));
    return *sup_;
  }
  std::vector<testing::FakeFrpcStart> Starts() const {
    return testing::ReadFakeFrpcStarts(startLog_);
  }
  bool WaitStarts(size_t n) {
    return Eventually([&] { return Starts().size() >= n; });
  }
  // Until a restart is pending; then runs its delay out.
  bool FireWhenArmed() {
    if (!Eventually([&] { return timer_.Waiting() == 1; })) return false;
    timer_.Fire();
    return true;
  }
  // Lets a supervisor thread that was just woken finish what it does; used
  // only to show that nothing more happens.
  static void Settle() { std::this_thread::sleep_for(100ms); }
  std::string ErrText() const {
    auto err = sup_->Err();
    return err ? err->Text() : "<none>";
  }

  testing::TempDir dir_;
  std::string conf_ = dir_.File("frpc.toml");
  std::string startLog_ = dir_.File("starts.log");
  ManualClock clock_;
  ManualTimer timer_;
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
  timer_.Fire();
  Settle();
  EXPECT_TRUE(timer_.Requested().empty()) << "no restart is ever scheduled";
  EXPECT_EQ(log_.Size(), 2u);
  EXPECT_FALSE(sup.Running());
  EXPECT_TRUE(Starts().empty());
}

TEST_F(FrpcSupervisorTest, MissingExecutableIsRetriedEverySecond) {
  auto& sup = Make(true, dir_.File("no-such-frpc"));
  sup.Start();
  ASSERT_TRUE(FireWhenArmed());
  ASSERT_TRUE(Eventually([&] { return log_.Size() >= 2; }));
  EXPECT_FALSE(sup.Running());
  auto err = sup.Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find("no-such-frpc"), std::string::npos) << err->Text();

  // Starts in between fail at once but find the pending restart and add none.
  ASSERT_TRUE(Eventually([&] { return timer_.Waiting() == 1; }));
  sup.Start();
  sup.Start();
  EXPECT_EQ(log_.Size(), 4u);
  EXPECT_EQ(timer_.Waiting(), 1);
  // Two more retries, each after its delay.
  ASSERT_TRUE(FireWhenArmed());
  ASSERT_TRUE(Eventually([&] { return log_.Size() == 5 && timer_.Waiting() == 1; }));
  ASSERT_TRUE(FireWhenArmed());
  ASSERT_TRUE(Eventually([&] { return log_.Size() == 6 && timer_.Waiting() == 1; }));
  sup.Stop();
  auto entries = log_.Entries();
  ASSERT_EQ(entries.size(), 6u);
  for (const auto& entry : entries) EXPECT_EQ(entry.text, kStartFailed + err->Text());
  // One delay of a second after each failed start that found no restart pending.
  EXPECT_EQ(timer_.Requested(), std::vector<std::chrono::milliseconds>(4, 1s));

  timer_.Fire();
  Settle();
  EXPECT_EQ(log_.Size(), entries.size()) << "no retry after Stop";
}

TEST_F(FrpcSupervisorTest, EndedChildIsLoggedAndRestarted) {
  SetEnv("FAKE_FRPC_MODE", "exit:3:300,exit:0:300,run");
  auto& sup = Make(true);
  sup.Start();
  EXPECT_TRUE(sup.Running());
  // Exactly 300 seconds is still a short run.
  clock_.Advance(300s);
  ASSERT_TRUE(Eventually([&] { return log_.Size() == 1; }));
  EXPECT_EQ(log_.Texts()[0], "agent: frpc 退出(exit status 3),1s 后重启");
  EXPECT_EQ(ErrText(), "exit status 3");
  EXPECT_FALSE(sup.Running());

  // The new child waits for the delay.
  ASSERT_TRUE(Eventually([&] { return timer_.Waiting() == 1; }));
  EXPECT_EQ(Starts().size(), 1u);
  ASSERT_TRUE(FireWhenArmed());
  ASSERT_TRUE(WaitStarts(2));
  ASSERT_TRUE(Eventually([&] { return sup.Running(); }));
  EXPECT_EQ(ErrText(), "exit status 3") << "the last error stays while the new child runs";

  // 301 seconds is a long run: restarted at once; a clean end clears the error.
  clock_.Advance(301s);
  ASSERT_TRUE(Eventually([&] { return log_.Size() == 2; }));
  EXPECT_EQ(log_.Texts()[1], "agent: frpc 退出(<nil>),0s 后重启");
  ASSERT_TRUE(WaitStarts(3));
  EXPECT_EQ(timer_.Requested(), (std::vector<std::chrono::milliseconds>{1s, 0ms}));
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

  sup.Restart();
  EXPECT_TRUE(sup.Running());
  ASSERT_TRUE(WaitStarts(2));
  EXPECT_TRUE(timer_.Requested().empty()) << "the new child starts at once";
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(first); }));
  Settle();
  EXPECT_TRUE(log_.Texts().empty()) << "a killed child leaves no log line";
  EXPECT_TRUE(timer_.Requested().empty()) << "nor a restart";
  EXPECT_EQ(ErrText(), "<none>");
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].args, starts[0].args);
  EXPECT_EQ(starts[1].args, (std::vector<std::string>{"-c", conf_}));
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
  ASSERT_TRUE(Eventually([&] { return log_.Size() == 1; }));
  sup.Start();
  EXPECT_TRUE(sup.Running());
  ASSERT_TRUE(WaitStarts(2));
  // The pending restart finds a child when it fires and starts none.
  ASSERT_TRUE(FireWhenArmed());
  ASSERT_TRUE(Eventually([&] { return timer_.Waiting() == 0; }));
  Settle();
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_TRUE(sup.Running());
  EXPECT_EQ(log_.Size(), 1u);
}

// A child ended by a stop request from outside, as systemd stops the agent's
// whole group: when the supervisor's Stop follows within the grace, that end
// is no crash (no line, no restart); without one it is reported as any end.
TEST_F(FrpcSupervisorTest, AChildStoppedFromOutsideIsNoCrashWhenTheStopFollows) {
#ifdef _WIN32
  SetEnv("FAKE_FRPC_MODE", "exit:-1073741510:0");  // STATUS_CONTROL_C_EXIT
  const std::string ended = "exit status 3221225786";
#else
  SetEnv("FAKE_FRPC_MODE", "exit:143:0");  // as SIGTERM leaves it
  const std::string ended = "exit status 143";
#endif
  auto& stopped = Make(true, testing::FakeFrpcPath(), 30s);
  stopped.Start();
  ASSERT_TRUE(WaitStarts(1));
  // Reaped: its end is noticed and waits for the stop.
  ASSERT_TRUE(Eventually([&] { return !platform::ProcessExists(Starts()[0].pid); }));
  Settle();
  EXPECT_TRUE(stopped.Running()) << "not yet reported";
  stopped.Stop();
  Settle();
  EXPECT_TRUE(log_.Texts().empty());
  EXPECT_TRUE(timer_.Requested().empty()) << "no restart";
  EXPECT_EQ(ErrText(), "<none>");

  auto& alone = Make(true, testing::FakeFrpcPath(), 50ms);
  alone.Start();
  // The line comes first, then the restart's timer on a thread of its own.
  ASSERT_TRUE(Eventually([&] { return log_.Size() == 1 && timer_.Waiting() == 1; }));
  EXPECT_EQ(log_.Texts()[0], "agent: frpc 退出(" + ended + "),1s 后重启");
  EXPECT_EQ(timer_.Requested(), (std::vector<std::chrono::milliseconds>{1s}));
}

TEST_F(FrpcSupervisorTest, StopEndsEverythingForGood) {
  SetEnv("FAKE_FRPC_MODE", "exit:3:100,run");
  auto& sup = Make(true);
  sup.Start();
  ASSERT_TRUE(Eventually([&] { return log_.Size() == 1 && timer_.Waiting() == 1; }));
  sup.Stop();  // cancels the pending restart
  sup.Stop();
  sup.Start();
  sup.Restart();
  ASSERT_TRUE(Eventually([&] { return timer_.Waiting() == 0; }));
  timer_.Fire();
  Settle();
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_FALSE(sup.Running());
  EXPECT_EQ(log_.Size(), 1u);
}

}  // namespace
}  // namespace corvane::agent
