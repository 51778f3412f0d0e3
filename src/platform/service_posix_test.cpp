#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.hpp"
#include "platform/service.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(ServicePosix, InstalledWhenItsUnitFileIsInAUnitDirectory) {
  testing::TempDir root;
  const std::string etc = root.File("etc"), lib = root.File("lib");
  ASSERT_TRUE(MkdirAll(etc));
  ASSERT_TRUE(MkdirAll(lib));
  const ServiceLookup lookup{.unitDirs = {etc, lib}, .systemctl = "", .timeout = 5s};
  EXPECT_FALSE(ServiceInstalled("corvane-agent", lookup));
  // Near misses: a longer unit name and a file without the suffix must both be ignored.
  ASSERT_TRUE(WriteFile(lib + "/corvane-agent-extra.service", ""));
  ASSERT_TRUE(WriteFile(lib + "/corvane-agent", ""));
  EXPECT_FALSE(ServiceInstalled("corvane-agent", lookup));
  // lib comes second in unitDirs, so this hit also shows that the search goes past the first
  // directory.
  ASSERT_TRUE(WriteFile(lib + "/corvane-agent.service", "[Service]\n"));
  EXPECT_TRUE(ServiceInstalled("corvane-agent", lookup));
}

// systemctl stands in as a script that records its arguments and answers
// with an exit code, or never answers.
TEST(ServicePosix, ActiveIsWhatSystemctlIsActiveSays) {
  testing::TempDir root;
  const std::string args = root.File("args");
  struct Case {
    const char* what;
    std::string script;  // empty: no systemctl at that path
    bool active;
  };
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
      // The arguments are written before the case's own command runs, so even the script that
      // hangs leaves them to be checked.
      ASSERT_TRUE(WriteFile(ctl, "#!/bin/sh\necho \"$@\" >" + args + "\n" + c.script + "\n"));
      std::filesystem::permissions(ctl, std::filesystem::perms::owner_all);
    }
    (void)RemoveFile(args);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ServiceActive("corvane-agent", {.unitDirs = {}, .systemctl = ctl, .timeout = 500ms}),
              c.active);
    // The hanging script sleeps 30 s, so ending within 5 s shows that the limit cut it short, with
    // room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (!c.script.empty()) {
      EXPECT_EQ(testing::ReadFile(args), "is-active --quiet corvane-agent.service\n");
    }
  }
}

}  // namespace
}  // namespace corvane::platform
