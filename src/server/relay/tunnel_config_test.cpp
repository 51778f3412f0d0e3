/*
 * Checks the two generated frp configurations as text. The first test feeds TunnelConfig's output
 * to the checker in frpccheck, over a small grid of relays and ports; the second searches
 * FrpsConfig's output for lines it must and must not hold.
 */
#include "server/relay/tunnel_config.hpp"

#include <gtest/gtest.h>

#include "common/frpccheck/frpccheck.hpp"
#include "server/relay/relay.hpp"

namespace corvane::server {
namespace {

// Whatever the administrator names the relay and whatever secrets are drawn,
// the text passes the agent's own check of what a server may hand it.
TEST(TunnelConfig, EveryTextPassesTheAgentsCheck) {
  // The tokens hold what quoting has to survive: a quote, a backslash, non-ASCII letters, a tab
  // and a control character.
  const Relay relays[] = {
      {"relay.example.com", 7000, "plain-token"},
      {"203.0.113.7", 443, "quote \" backslash \\ 令牌"},
      {"[2001:db8::1]", 65535, "tab\tand\x01control"},
  };
  MachineRow m;
  m.proxyName = "rdp-0123456789abcdef";
  m.secretKey = "00112233445566778899aabbccddeeff";
  m.relayToken = "ffeeddccbbaa99887766554433221100";
  for (const Relay& r : relays) {
    // The checker gets the same port that went into the text, so the two must agree.
    for (std::int64_t rdpPort : {3389, 13389}) {
      const std::string text = TunnelConfig(r, m, rdpPort);
      Status st = frpccheck::CheckServerConfig(text, static_cast<int>(rdpPort));
      EXPECT_TRUE(st) << text << (st ? "" : st.error().Text());
    }
  }
}

TEST(TunnelConfig, TheRelaysOwnConfigurationIsGuarded) {
  const std::string text = FrpsConfig({.frpsPath = "frps",
                                       .dataDir = "/srv/corvane",
                                       .bindAddr = "0.0.0.0",
                                       .port = 7000,
                                       .token = "t\"k",
                                       .pluginAddr = "127.0.0.1:40001",
                                       .restartDelay = std::chrono::seconds(1)});
  // Each needle ends in a newline, so nothing may follow the value. The token t"k must appear with
  // its quote escaped.
  for (const char* line :
       {"auth.token = \"t\\\"k\"\n", "detailedErrorsToClient = false\n",
        "addr = \"127.0.0.1:40001\"\n", "ops = [\"Login\", \"NewProxy\", \"NewUserConn\"]\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("webServer"), std::string::npos) << "no dashboard";
}

}  // namespace
}  // namespace corvane::server
