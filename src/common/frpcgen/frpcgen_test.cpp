/*
 * Pins the exact text of the frpc configuration builders: how strings are escaped, when the log
 * block appears and how the visitor table is laid out. The expected values are whole strings, so a
 * changed blank line, key order or escape fails a test.
 */
#include "common/frpcgen/frpcgen.hpp"

#include <gtest/gtest.h>

namespace corvane::frpcgen {
namespace {

TEST(Frpcgen, QuoteTable) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"C:/ProgramData/corvane/frpc.log", R"("C:/ProgramData/corvane/frpc.log")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"中文 路径/日志.log", R"("中文 路径/日志.log")"},
      {"t\tn\nr\r", R"("t\tn\nr\r")"},
      {std::string_view("\x01\x07\x0b\x7f", 4), R"("\u0001\u0007\u000b\u007f")"},
      {"\xff", R"("\ufffd")"},
      {"a\u2028b", R"("a\u2028b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Frpcgen, LogBlock) {
  EXPECT_EQ(LogBlock(""), "");
  EXPECT_EQ(LogBlock("C:/ProgramData/corvane/frpc.log"),
            "log.to = \"C:/ProgramData/corvane/frpc.log\"\nlog.level = \"info\"\n"
            "log.maxDays = 3\n\n");
}

TEST(Frpcgen, VisitorTOMLWithAndWithoutLog) {
  // The quote in the token and the backslash in the secret key show that both values go through
  // escaping. The empty bindAddr comes out as 127.0.0.1.
  Visitor v{"relay.example.com", 7000, "tok\"en", "rdp-v-0a1b2c3d", "m42-rdp", "s\\k", "",
            13389,               "C:/Temp/rdp-visitor-1/visitor.log"};
  EXPECT_EQ(VisitorTOML(v),
            "log.to = \"C:/Temp/rdp-visitor-1/visitor.log\"\nlog.level = \"info\"\nlog.maxDays = 3\n\n"
            "serverAddr = \"relay.example.com\"\nserverPort = 7000\nauth.token = \"tok\\\"en\"\n"
            "loginFailExit = false\n\n[[visitors]]\nname = \"rdp-v-0a1b2c3d\"\ntype = \"stcp\"\n"
            "serverName = \"m42-rdp\"\nsecretKey = \"s\\\\k\"\nbindAddr = \"127.0.0.1\"\n"
            "bindPort = 13389\n");
  Visitor bare{};
  bare.bindAddr = "127.0.0.2";
  // The port is written as it stands, without a range check, and the default empty logPath leaves
  // out the log block.
  bare.bindPort = -1;
  EXPECT_EQ(VisitorTOML(bare),
            "serverAddr = \"\"\nserverPort = 0\nauth.token = \"\"\nloginFailExit = false\n\n"
            "[[visitors]]\nname = \"\"\ntype = \"stcp\"\nserverName = \"\"\nsecretKey = \"\"\n"
            "bindAddr = \"127.0.0.2\"\nbindPort = -1\n");
}

}  // namespace
}  // namespace corvane::frpcgen
