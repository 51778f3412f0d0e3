/*
 * Checks the Linux side of starting children and of looking up programs, against real processes
 * and real files. The process tests look from outside at what a child got: its session,
 * descriptors, environment and output file, and the code Wait gives after a signal. The lookup
 * test builds a small directory tree, makes it the working directory and runs a table of PATH
 * values over it. Environment and working directory belong to the whole test process, so tests
 * that change them put them back or unset them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/process/process.hpp"
#include "platform/session/env.hpp"
#include "support/lib/fake_programs.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Permissions are set after the write and replace the whole mode, so the umask has no say in the
// result.
void MakeFile(const std::string& path, fs::perms perms) {
  testing::WriteFile(path, "#!/bin/sh\nexit 0\n");
  fs::permissions(path, perms);
}

// Mode 0750 against 0600: the execute bits are what lets LookPath accept a file.
constexpr auto kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
constexpr auto kData = fs::perms::owner_read | fs::perms::owner_write;

TEST(ProcessPosix, ChildRunsInItsOwnSessionWithOnlyTheNullStreams) {
  testing::TempDir dir;
  SetEnv("FAKE_FRPC_LOG", dir.File("starts.log"));
  SetEnv("FAKE_FRPC_MODE", "run");
  ProcessOptions options;
  HideWindow(options);
  auto child = Process::Start(testing::FakeFrpcPath(), {"-c", "x"}, options);
  UnsetEnv("FAKE_FRPC_LOG");
  UnsetEnv("FAKE_FRPC_MODE");
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  // Waits up to 500 x 10 ms = 5 s for the start entry, so that /proc is read while the child's own
  // program runs.
  for (int i = 0; i < 500 && testing::ReadFakeFrpcStarts(dir.File("starts.log")).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }

  // A session leader's session id is its own pid, which holds only if the child called setsid.
  EXPECT_EQ(getsid(child->Pid()), child->Pid());
  // Only the three standard descriptors, all on the null device: nothing of
  // this process (its sockets, its files) lives on in the child.
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child->Pid()) + "/fd")) {
    fds.insert(e.path().filename().string());
    EXPECT_EQ(fs::read_symlink(e.path()), "/dev/null") << e.path();
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  ASSERT_TRUE(child->Kill().has_value());
  // SIGKILL gives 128 + 9 = 137. A failed Wait turns into 0 here and so fails the check too.
  EXPECT_EQ(child->Wait().value_or(0), 128 + 9);
}

// NOTIFY_SOCKET is the service manager's channel to this process alone: a
// child started either way never sees it, and sees every other variable.
TEST(ProcessPosix, ChildEnvironmentLeavesOutTheServiceManagersChannel) {
  testing::TempDir dir;
  // The variable must be set in this process, or the child would print "unset" even if nothing
  // were filtered.
  testing::EnvGuard env("NOTIFY_SOCKET", "/run/systemd/notify");
  env.Set("CORVANE_TEST_KEPT", "kept");
  // False goes through posix_spawn and true through the fork on the spawner thread, so both paths
  // are covered.
  for (bool dieWithOwner : {false, true}) {
    ProcessOptions options;
    options.dieWithOwner = dieWithOwner;
    options.outputPath = dir.File("env-" + std::to_string(dieWithOwner) + ".out");
    auto child = Process::Start(
        "/bin/sh", {"-c", "printf '%s %s' \"${NOTIFY_SOCKET-unset}\" \"$CORVANE_TEST_KEPT\""},
        options);
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    EXPECT_EQ(child->Wait().value_or(-1), 0);
    EXPECT_EQ(testing::ReadFile(options.outputPath), "unset kept") << dieWithOwner;
  }
}

// A child that a signal to stop ended is told from one that failed or that
// was killed.
TEST(ProcessPosix, TerminationSignalsAreStopRequests) {
  struct Case {
    int signal;
    bool stopRequest;
  };
  // Wait reports 128 plus the signal number, so SIGTERM (15) gives 143 and counts as a stop
  // request, while SIGKILL gives 137 and does not.
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true},
                        Case{SIGKILL, false}, Case{SIGUSR1, false}}) {
    auto child = Process::Start("/bin/sleep", {"60"});
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    ASSERT_EQ(::kill(child->Pid(), c.signal), 0);
    const std::int64_t code = child->Wait().value_or(-1);
    EXPECT_EQ(code, 128 + c.signal);
    EXPECT_EQ(EndedByStopRequest(code), c.stopRequest) << c.signal;
  }
  EXPECT_FALSE(EndedByStopRequest(0));
  EXPECT_FALSE(EndedByStopRequest(1));
}

// Start creates the file itself, before the child exists, so the child can be killed at once and
// the mode still be checked.
TEST(ProcessPosix, NewOutputFileIsPrivate) {
  testing::TempDir dir;
  ProcessOptions options;
  options.outputPath = dir.File("out.log");
  auto child = Process::Start(testing::FakeFrpcPath(), {}, options);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  child->Kill();
  child->Wait();
  struct stat st {};
  ASSERT_EQ(stat(options.outputPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both paths contain a slash, so Start skips the PATH search and the exec itself is refused. That
// error is not ENOENT, so its kind must differ from NotFound.
TEST(ProcessPosix, FileThatCannotRunFailsAtStart) {
  testing::TempDir dir;
  MakeFile(dir.File("data"), kData);
  fs::create_directory(dir.File("folder"));
  for (const auto& path : {dir.File("data"), dir.File("folder")}) {
    auto child = Process::Start(path, {});
    ASSERT_FALSE(child.has_value()) << path;
    EXPECT_FALSE(child.error().Is(ErrorKind::NotFound)) << child.error().Text();
  }
}

// Puts the working directory and PATH back as they were.
struct RestoreCwdAndPath {
  fs::path cwd = fs::current_path();
  std::optional<std::string> path = GetEnv("PATH");
  ~RestoreCwdAndPath() {
    fs::current_path(cwd);
    SetEnv("PATH", path.value_or(""));
  }
};

TEST(LookPath, SearchesThePathForExecutableFiles) {
  testing::TempDir dir;
  // Declared after dir and so destroyed before it: the working directory moves back out while the
  // folder still exists.
  RestoreCwdAndPath restore;
  fs::current_path(dir.Path());
  for (const auto* d : {"a", "b", "rel"}) fs::create_directory(d);
  MakeFile("a/data", kData);  // not executable: skipped
  fs::create_directory("a/folder");
  MakeFile("b/data", kExec);
  MakeFile("b/folder", kExec);
  MakeFile("b/tool", kExec);
  MakeFile("rel/tool", kExec);
  MakeFile("rel/only-here", kExec);
  const std::string a = dir.File("a"), b = dir.File("b");

  struct Case {
    std::string path, name;
    bool absoluteOnly;
    std::string want;  // empty: not found
  };
  // With PATH "rel:" + b, "tool" is found as rel/tool; with absoluteOnly the relative entry is
  // skipped and b/tool is the answer. A folder of the right name is passed over like a file
  // without execute bits.
  const Case cases[] = {
      {a + ":" + b, "data", false, b + "/data"},
      {a + ":" + b, "folder", false, b + "/folder"},
      {a + ":" + b, "missing", false, ""},
      {"rel:" + b, "tool", false, "rel/tool"},
      {"rel:" + b, "tool", true, b + "/tool"},
      {"rel:" + b, "only-here", true, ""},
      {":" + b, "a/data", false, ""},  // a name with a slash is not searched
      {"", "b/tool", true, "b/tool"},  // and is taken as given
  };
  for (const auto& c : cases) {
    SetEnv("PATH", c.path);
    auto got = LookPath(c.name, {.absoluteOnly = c.absoluteOnly});
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.path << " " << c.name << " -> " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << " " << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.path << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::platform
