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
        kRelay + kProxy + "metadatas.corvane = \"relay-token-of-the-machine\"\n",
        std::string("serverAddr = 'r'\n[[proxies]]\nname = 'a'\ntype = 'stcp'\nlocalPort = 3389\n"),
        // frp reads the file through JSON, where 3389.0 is the port 3389.
        std::string(
            "serverAddr = 'r'\n[[proxies]]\nname = 'a'\ntype = 'stcp'\nlocalPort = 3389.0\n")}) {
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
      {kRelay + "[[proxies]]\nname = \"a\"\ntype = \"stcp\"\nlocalPort = 3e88\n", "localPort 缺失"},
      {kRelay + "[[proxies]]\nname = \"a\"\ntype = \"stcp\"\nlocalPort = 3389.5\n",
       "localPort 缺失"},
      {kRelay + "proxies = 3\n", "\"proxies\" 应为表的列表"},
      {kRelay + kProxy + "metadatas.other = \"x\"\n",
       "不允许的设置 \"proxies[0].metadatas.other\""},
      {kRelay + kProxy + "metadatas.corvane = 7\n", "metadatas.corvane 应为字符串"},
      {kRelay + kProxy + "metadatas = \"x\"\n", "\"proxies[0].metadatas\" 应为表"},
      {kRelay + "metadatas.corvane = \"x\"\n" + kProxy, "不允许的设置 \"metadatas\""},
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

// Where the TOML reader would ask whether a character such as é, 。 or ﹐ is
// white space, which the toml++ of Debian 12 cannot tell (undefined behaviour),
// the text is refused before it is read: outside strings (a value's word read
// on across quotes included) and in the odd places of multi-line strings. In
// strings and comments these characters are as welcome as any other.
TEST(FrpcCheck, CharactersTheReaderCannotClassify) {
  struct Case {
    std::string text;
    const char* reason;  // nullptr: the text passes
  } cases[] = {
      {kRelay + "transport\xcd\x8a.x = 1\n", "U+034A here,位置 line 7, column 10"},
      {"serverAddr = \xc3\xa9\n", "U+00E9 here,位置 line 1, column 14"},
      {"serverAddr = 'r'\xe3\x80\x82\n", "U+3002 here,位置 line 1, column 17"},
      {"user = \"\"\"a\\\n   \xef\xb9\x90\"\"\"\n", "U+FE50 here,位置 line 2, column 4"},
      {"user = \"\"\"a\\\xc3\xa9\"\"\"\n", "U+00E9 here,位置 line 1, column 13"},
      {"serverAddr = 0x\"\xef\xb9\xbf\"\n", "U+FE7F here,位置 line 1, column 17"},
      {"user = 1979-05-27 \"\xc3\xa9\"\n", "U+00E9 here,位置 line 1, column 20"},
      {"user = 0x\"a\"\"\xc3\xa9\"\n", "U+00E9 here,位置 line 1, column 14"},
      {"includes = 7[\"C:/x\xc3\xa9\"]\n", "U+00E9 here,位置 line 1, column 19"},
      // A date, a space and a digit: toml++ reads on past the next '#' or ','.
      {"se= 1979-05-7' 7#\xc3\xa9", "U+00E9 here,位置 line 1, column 18"},
      {"se= 1979-05-7' 7,\"\xc3\xa9", "U+00E9 here,位置 line 1, column 19"},
      {"serverAddr = 'r'\ntransport.\"tls\".enable = false\n", nullptr},
      {"user = \"\xc3\xa9\\\"\xe3\x80\x82\" # \xc3\xa9\xef\xb9\x90\n", nullptr},
      {"user = '\xc3\xa9'\nauth.token = '''\xc3\xa9\n\xe3\x80\x82'''\n", nullptr},
      {"user = \"\"\"\\\n  \"\xc3\xa9\"\"\"\nauth.token = \"\"\"x\\t\xc3\xa9\"\"\"\n", nullptr},
      {kRelay + kProxy +
           "allowUsers = [\"\xd0\xbf\xd0\xba\", '\xc3\xa9', {a = \"\xe3\x80\x82\"}]\n",
       nullptr},
  };
  for (const Case& c : cases) {
    Status st = CheckServerConfig(c.text, 3389);
    if (c.reason == nullptr) {
      EXPECT_TRUE(st) << c.text << "\n" << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.text;
    EXPECT_TRUE(st.error().Text().starts_with("服务端下发的 frp 配置被拒绝:不是有效的 TOML("))
        << st.error().Text();
    EXPECT_NE(st.error().Text().find(c.reason), std::string::npos) << c.text << "\n"
                                                                   << st.error().Text();
  }
}

}  // namespace
}  // namespace corvane::frpccheck
