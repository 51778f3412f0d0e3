// Against a real RDP server: xrdp on a loopback port of its own, when this
// system has it and lets it start.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "console/services/visitor.hpp"
#include "platform/net/tcp.hpp"
#include "platform/process/process.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

using namespace std::chrono_literals;

TEST(ProbeRDP, RealXrdpAnswers) {
  auto xrdp = platform::LookPath("xrdp", {.absoluteOnly = true});
  if (!xrdp) GTEST_SKIP() << "xrdp is not installed";
  std::string ini = testing::ReadFile("/etc/xrdp/xrdp.ini");
  if (ini.empty()) GTEST_SKIP() << "xrdp has no /etc/xrdp/xrdp.ini";

  int port = 0;
  {
    auto free = platform::TcpListener::Bind("127.0.0.1", 0);
    ASSERT_TRUE(free.has_value()) << free.error().Text();
    port = free->Port();
  }
  // The system's configuration, listening on that port of the loopback only.
  testing::TempDir dir;
  std::string config = std::regex_replace(ini, std::regex("(^|\n)port=[^\n]*"),
                                          "$1port=tcp://127.0.0.1:" + std::to_string(port),
                                          std::regex_constants::format_first_only);
  testing::WriteFile(dir.File("xrdp.ini"), config);

  auto server = platform::Process::Start(*xrdp, {"--nodaemon", "--config", dir.File("xrdp.ini")});
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  struct Stop {
    platform::Process& p;
    ~Stop() {
      (void)p.Kill();
      (void)p.Wait();
    }
  } stop{*server};

  if (!waitPortReady(port, 5s)) {
    GTEST_SKIP() << "xrdp did not start listening here (no permission for its files?)";
  }
  auto result = probeRDP(port);
  EXPECT_TRUE(result.has_value()) << result.error().Text();
}

}  // namespace
}  // namespace corvane::console
