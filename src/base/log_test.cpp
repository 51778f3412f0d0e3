/*
 * Captures log lines through a sink and checks their format, that lines from several threads stay
 * whole, and that control characters cannot start a new line.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace corvane::log {
namespace {

TEST(Log, LinesCarryLocalDateTimeAndNeverInterleave) {
  std::vector<std::string> lines;
  // The sink runs under the log's lock, so the vector needs no lock of its own.
  SetSink([&](const std::string& l) { lines.push_back(l); });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Line("agent: 线程 " + std::to_string(t));
    });
  }
  // Destroying the jthreads joins them, so all 4 * 50 = 200 lines have arrived before the sink is
  // removed and the vector is read.
  threads.clear();
  SetSink({});

  ASSERT_EQ(lines.size(), 200u);
  std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} agent: 线程 [0-3]\n$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
}

TEST(Log, ControlCharactersCannotForgeALine) {
  std::vector<std::string> lines;
  SetSink([&](const std::string& l) { lines.push_back(l); });
  Line("agent: 机器名 pc\r\n2026/01/01 00:00:00 agent: 已解绑\t\x1b[31m\x7f");
  Line("agent: ends with a line feed\n");
  SetSink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(
      "agent: 机器名 pc\\r\\n2026/01/01 00:00:00 agent: 已解绑\\t\\x1b[31m\\x7f\n"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("agent: ends with a line feed\n")) << lines[1];
}

}  // namespace
}  // namespace corvane::log
