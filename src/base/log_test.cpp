#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace corvane::log {
namespace {

TEST(Log, LinesCarryLocalDateTimeAndNeverInterleave) {
  std::vector<std::string> lines;
  SetSink([&](const std::string& l) { lines.push_back(l); });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Line("agent: 线程 " + std::to_string(t));
    });
  }
  threads.clear();
  SetSink({});

  ASSERT_EQ(lines.size(), 200u);
  std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} agent: 线程 [0-3]\n$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
}

}  // namespace
}  // namespace corvane::log
