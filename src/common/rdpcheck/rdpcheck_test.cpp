/*
 * Checks the decision and its wording without touching the registry or the network: Decide gets
 * made-up answers, isHomeEdition gets names, and the sentences are compared as text. Only the
 * closed-port sentence differs between systems.
 */
#include "common/rdpcheck/rdpcheck.hpp"

#include <gtest/gtest.h>

namespace corvane::rdpcheck {
namespace {

// Written out rather than built with the code under test, so a change of wording or of the default
// port shows up here.
const std::string kAvailable = "RDP 服务端可用(127.0.0.1:3389 监听中)";
const std::string kDenied = "远程桌面已被系统设置禁用;「设置 → 系统 → 远程桌面」开启后即可被控";
// The closed-port advice speaks of the system's own RDP server.
#ifdef _WIN32
const std::string kNotListening = "3389 未监听:远程桌面服务未运行;重启 TermService 或检查系统配置";
#else
const std::string kNotListening =
    "3389 未监听:远程桌面服务 xrdp 未运行;执行 sudo systemctl start xrdp 或检查 xrdp 配置";
#endif

TEST(RdpCheck, OnlyTheListeningPortMakesRdpAvailable) {
  struct Case {
    std::string edition;
    bool denied, listening;
    bool home;
    std::string detail;
  };
  // The rows follow the order of precedence: a listening port wins over both "Core" and denied, a
  // home edition over denied, and denied over the closed port. "CoreN" without a space is not a
  // home edition, so it falls through to the later sentences.
  const Case cases[] = {
      {"Professional", false, true, false, kAvailable},
      {"Core", true, true, true, kAvailable},
      {"Core", false, false, true, "Core 版 Windows 不含 RDP 服务端,本机仅可作为控制端"},
      {"Home Single Language", true, false, true,
       "Home Single Language 版 Windows 不含 RDP 服务端,本机仅可作为控制端"},
      {"CoreN", true, false, false, kDenied},
      {"CoreN", false, false, false, kNotListening},
      {"Professional", true, false, false, kDenied},
      {"Professional", false, false, false, kNotListening},
      {"Unknown", false, false, false, kNotListening},
  };
  for (const auto& c : cases) {
    // No port is passed, so the default 3389 must appear in the sentence.
    Result r = Decide(c.edition, c.denied, c.listening);
    SCOPED_TRACE(c.edition + (c.denied ? " denied" : "") + (c.listening ? " listening" : ""));
    EXPECT_EQ(r.available, c.listening);
    EXPECT_EQ(r.listening, c.listening);
    EXPECT_EQ(r.homeEdition, c.home);
    EXPECT_EQ(r.denied, c.denied);
    EXPECT_EQ(r.edition, c.edition);
    EXPECT_EQ(r.detail, c.detail);
  }
}

TEST(RdpCheck, HomeEditionsAreExactlyTheSixNames) {
  for (const char* e :
       {"Core", "Home", "Core N", "Home N", "CoreSingleLanguage", "Home Single Language"}) {
    EXPECT_TRUE(isHomeEdition(e)) << e;
  }
  // Near misses in case, spacing and suffix: one extra blank, as in "Core  N", is enough to fail
  // the comparison.
  for (const char* e : {"CoreN", "HomeN", "core", "HOME", "Core ", " Core", "Core  N",
                        "CoreSingleLanguageN", "Professional", "Enterprise", "Unknown", ""}) {
    EXPECT_FALSE(isHomeEdition(e)) << e;
  }
}

// The agent may be told another RDP port; the sentences name the one probed.
TEST(RdpCheck, TheSentencesNameTheProbedPort) {
  EXPECT_EQ(Decide("Professional", false, true, 3390).detail,
            "RDP 服务端可用(127.0.0.1:3390 监听中)");
  EXPECT_TRUE(Decide("Professional", false, false, 3390).detail.starts_with("3390 未监听:"))
      << Decide("Professional", false, false, 3390).detail;
  EXPECT_EQ(Decide("Professional", false, false).detail, notListeningDetail(3389));
  EXPECT_TRUE(notListeningDetail(3389).starts_with("3389 未监听:"));
}

}  // namespace
}  // namespace corvane::rdpcheck
