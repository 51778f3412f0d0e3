#include "common/frpccheck/frpccheck.hpp"

#include <gtest/gtest.h>

namespace corvane::frpccheck {
namespace {

const std::string kRelay =
    "serverAddr = \"relay.example\"\nserverPort = 7000\nauth.token = \"t\"\n"
    "transport.tls.enable = true\nloginFailExit = false\n\n";
const std::string kProxy =
    "[[proxies]]\nname = \"m1-rdp\"\ntype = \"stcp\"\nsecretKey = \"sk\"\n"
    "localIP = \"127.0.0.1\"\nlocalPort = 3389\n";

TEST(FrpcCheck, TheRelayAndStcpProxiesToTheRdpPortPass) {
  for (const std::string& text :
       {kRelay + kProxy, kRelay, kRelay + kProxy + "transport.useEncryption = true\n\n" + kProxy,
        std::string(
            "serverAddr = 'r'\n[[proxies]]\nname = 'a'\ntype = 'stcp'\nlocalPort = 3389\n")}) {
    Status st = CheckServerConfig(text, 3389);
    EXPECT_TRUE(st) << text << "\n" << st.error().Text();
  }
}

// What a hostile or broken server might slip into the machine's frpc.toml.
TEST(FrpcCheck, AnythingBeyondThatIsRefusedWithItsReason) {
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {kRelay + kProxy + "[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 22\n",
       "type 为 \"tcp\",只允许 stcp"},
      {kRelay + kProxy + "plugin.type = \"static_file\"\nplugin.localPath = \"C:/\"\n",
       "不允许的设置 \"proxies[0].plugin\""},
      {kRelay + "webServer.addr = \"0.0.0.0\"\nwebServer.port = 7400\n" + kProxy,
       "不允许的设置 \"webServer\""},
      {kRelay + kProxy + "[[visitors]]\nname = \"v\"\ntype = \"stcp\"\n",
       "不允许的设置 \"visitors\""},
      {"includes = [\"C:/secrets/*.toml\"]\n" + kRelay, "不允许的设置 \"includes\""},
      {kRelay + "log.to = \"C:/Windows/x.log\"\n", "不允许的设置 \"log\""},
      {kRelay + "transport.tls.certFile = \"C:/key.pem\"\n",
       "不允许的设置 \"transport.tls.certFile\""},
      {kRelay + "[[proxies]]\nname = \"a\"\ntype = \"stcp\"\nlocalIP = \"192.168.1.5\"\nlocalPort "
                "= 3389\n",
       "localIP 192.168.1.5 不是本机"},
      {kRelay + "[[proxies]]\nname = \"a\"\ntype = \"stcp\"\nlocalPort = 445\n",
       "localPort 445,不是本机 RDP 端口 3389"},
      {kRelay + "[[proxies]]\nname = \"a\"\ntype = \"stcp\"\n", "localPort 缺失"},
      {kRelay + "proxies = 3\n", "\"proxies\" 应为表的列表"},
      {"serverAddr = \n", "不是有效的 TOML"},
  };
  for (const Case& c : cases) {
    Status st = CheckServerConfig(c.text, 3389);
    ASSERT_FALSE(st) << c.text;
    EXPECT_TRUE(st.error().Text().starts_with("服务端下发的 frp 配置被拒绝:")) << st.error().Text();
    EXPECT_NE(st.error().Text().find(c.reason), std::string::npos) << c.text << "\n"
                                                                   << st.error().Text();
  }
}

}  // namespace
}  // namespace corvane::frpccheck
