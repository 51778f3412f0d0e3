#include "platform/service/service_install.hpp"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

// The manager's own default for a new service, then one entry per account
// that may start the service: start (RP) and status (LC), never stop (WP),
// configuration (DC) or the access list (WD).
TEST(ServiceInstall, AccessListAddsStartAndStatusForEachStarter) {
  const std::string defaults =
      "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
      "(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
  EXPECT_EQ(ServiceSddl({}), defaults);
  EXPECT_EQ(ServiceSddl({"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1002"}),
            defaults + "(A;;LCRP;;;S-1-5-21-1-2-3-1001)(A;;LCRP;;;S-1-5-21-1-2-3-1002)");
}

TEST(ServiceInstall, CommandLineQuotesTheProgramAlways) {
  struct Case {
    std::vector<std::string> command;
    std::string line;
  };
  const Case cases[] = {
      {{R"(C:\Program Files\Corvane\agent.exe)", "-service", "-data", R"(C:\ProgramData\corvane)"},
       R"("C:\Program Files\Corvane\agent.exe" -service -data C:\ProgramData\corvane)"},
      {{R"(C:\corvane\agent.exe)", "-server", "https://example.com/a b"},
       R"("C:\corvane\agent.exe" -server "https://example.com/a b")"},
      {{R"(C:\corvane\agent.exe)", "-control-users", ""},
       R"("C:\corvane\agent.exe" -control-users "")"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceCommandLine(c.command), c.line) << c.line;
}

}  // namespace
}  // namespace corvane::platform
