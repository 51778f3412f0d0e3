/*
 * Tests the unit lookup and the systemctl calls without touching the real system. Temporary
 * directories take the place of the unit directories, and small shell scripts take the place of
 * systemctl. The first test varies the files present; the second keeps the unit installed and
 * varies how systemctl behaves.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files/fs.hpp"
#include "platform/service/service_control.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(ServicePosix, InstalledWhenItsUnitFileIsInAUnitDirectory) {
  testing::TempDir root;
  const std::string etc = root.File("etc"), lib = root.File("lib");
  ASSERT_TRUE(MkdirAll(etc));
  ASSERT_TRUE(MkdirAll(lib));
  // No systemctl exists at this path, so an installed unit reads as Stopped, which is enough to
  // tell it from Absent.
  const ServiceLookup lookup{.unitDirs = {etc, lib}, .systemctl = root.File("none"), .timeout = 5s};
  const auto installed = [&] {
    return QueryServiceState("corvane-agent", lookup).value() != ServiceState::Absent;
  };
  EXPECT_FALSE(installed());
  // A longer name and a name without the suffix must both be passed over.
  ASSERT_TRUE(WriteFile(lib + "/corvane-agent-extra.service", ""));
  ASSERT_TRUE(WriteFile(lib + "/corvane-agent", ""));
  EXPECT_FALSE(installed());
  // The missing unit is reported before systemctl is looked at.
  EXPECT_EQ(StartInstalledService("corvane-agent", lookup).error().Kind(), ErrorKind::NotFound);
  ASSERT_TRUE(WriteFile(lib + "/corvane-agent.service", "[Service]\n"));
  EXPECT_TRUE(installed());
}

// systemctl stands in as a script that records its arguments and answers
// with an exit code, or never answers: an installed unit runs when
// `is-active` says so, and is started when `start` succeeds.
TEST(ServicePosix, StateAndStartAreWhatSystemctlSays) {
  testing::TempDir root;
  const std::string args = root.File("args"), units = root.File("units");
  ASSERT_TRUE(MkdirAll(units));
  ASSERT_TRUE(WriteFile(units + "/corvane-agent.service", "[Service]\n"));
  struct Case {
    const char* what;
    std::string script;  // empty: no systemctl at that path
    bool active;
  };
  // Each script serves both the query and the start, so one exit code decides both results: with
  // "exit 3" the state is Stopped and the start fails.
  const Case cases[] = {
      {"active", "exit 0", true},
      {"inactive", "exit 3", false},
      {"no systemd", "echo 'System has not been booted with systemd' >&2; exit 1", false},
      {"hangs", "exec sleep 30", false},
      {"missing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ctl = root.File(std::string("systemctl-") + c.what);
    if (!c.script.empty()) {
      // The script writes its arguments to a file before it answers, so they can be checked even
      // in the case that hangs.
      ASSERT_TRUE(WriteFile(ctl, "#!/bin/sh\necho \"$@\" >" + args + "\n" + c.script + "\n"));
      std::filesystem::permissions(ctl, std::filesystem::perms::owner_all);
    }
    // Short enough to end the hanging case quickly, yet leaves the other scripts time to start and
    // answer.
    const ServiceLookup lookup{.unitDirs = {units}, .systemctl = ctl, .timeout = 500ms};
    (void)RemoveFile(args);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QueryServiceState("corvane-agent", lookup).value(),
              c.active ? ServiceState::Running : ServiceState::Stopped);
    // Shows that the time-out took effect, since waiting for the script itself would take 30
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (!c.script.empty()) {
      // An exact match, so an added, dropped or reordered argument fails the test.
      EXPECT_EQ(testing::ReadFile(args), "is-active --quiet corvane-agent.service\n");
    }
    (void)RemoveFile(args);
    // The start must fail in the hanging and missing cases too, where there is no exit code at
    // all.
    EXPECT_EQ(StartInstalledService("corvane-agent", lookup).has_value(), c.active);
    if (!c.script.empty()) {
      EXPECT_EQ(testing::ReadFile(args),
                "start --no-block --no-ask-password corvane-agent.service\n");
    }
  }
}

}  // namespace
}  // namespace corvane::platform
