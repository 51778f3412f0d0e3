/*
 * Pins down how durations are read and written back, how a FlagSet takes arguments, and the exact
 * wording of its usage text and number errors. Each test walks a table of cases. The flag tests
 * build new targets and a new FlagSet for every case, because parsing writes through the
 * registered pointers and a value set by one case would otherwise show up in the next.
 */
#include "common/flags/flags.hpp"

#include <gtest/gtest.h>

namespace corvane::flags {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParseAndFormatTable) {
  struct Case {
    std::string_view text;
    Duration want;
    // FormatDuration's own spelling, which may differ from the input: "1.5h" comes back as
    // "1h30m0s" and "10us" as "10µs". The value survives the round trip, not the text.
    std::string_view back;
  } cases[] = {
      {"45s", 45s, "45s"},
      {"1m30s", 90s, "1m30s"},
      {"1.5h", 90min, "1h30m0s"},
      {"300ms", 300ms, "300ms"},
      {"0", 0s, "0s"},
      {"2h", 2h, "2h0m0s"},
      {"1.5s", 1500ms, "1.5s"},
      {"-2s", -2s, "-2s"},
      {"10us", 10us, "10µs"},
      {"1µs", 1us, "1µs"},
      {"7ns", 7ns, "7ns"},
      // Fractions of a nanosecond round half away from zero.
      {"1.5ns", 2ns, "2ns"},
      {"2.4ns", 2ns, "2ns"},
      {"-1.5ns", -2ns, "-2ns"},
  };
  for (const auto& c : cases) {
    Result<Duration> d = ParseDuration(c.text);
    // ASSERT leaves the test here, so the dereferences below never touch a failed Result.
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
    EXPECT_EQ(FormatDuration(*d), c.back) << c.text;
  }
  // "30" lacks a unit, "s" and ".s" lack digits, "1x" has an unknown unit, "1.s5" ends in a 5
  // without a unit, and "--1s" has two signs.
  for (std::string_view bad : {"30", "", "s", "1x", "1.s5", "--1s", ".s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

// 2^63 - 1 ns one way, 2^63 ns the other, and not a nanosecond more.
TEST(Duration, TheLongestEitherWay) {
  struct Case {
    std::string_view text;
    Duration want;
    std::string_view back;
  } cases[] = {
      {"2562047h47m16.854775807s", Duration::max(), "2562047h47m16.854775807s"},
      {"-2562047h47m16.854775808s", Duration::min(), "-2562047h47m16.854775808s"},
      {"-9223372036854775808ns", Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    Result<Duration> d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
    EXPECT_EQ(FormatDuration(*d), c.back) << c.text;
  }
  // The first two are one nanosecond past either limit. 2562048h is 9223372800 s, beyond the
  // 9223372036 s that fit.
  for (std::string_view over : {"9223372036854775808ns", "-9223372036854775809ns", "2562048h"}) {
    EXPECT_FALSE(ParseDuration(over)) << over;
  }
}

// The set holds the addresses of the members beside it, so a Fixture must stay where it was built
// and not be copied. The member initialisers run before the constructor body, so the values
// present at registration are the defaults.
struct Fixture {
  std::string server = "http://127.0.0.1:8080";
  bool disabled = false;
  Duration beat = 30s;
  FlagSet set{"agent"};
  Fixture() {
    set.String("server", &server, "管理服务端地址");
    set.Bool("frpc-disabled", &disabled, "禁用 frpc 托管(开发调试)");
    set.DurationFlag("heartbeat", &beat, "心跳间隔");
  }
};

TEST(FlagSet, SyntaxForms) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    bool disabled;
    Duration beat;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-server", "X"}, "X", false, 30s, {}},
      {{"--server=Y", "-frpc-disabled"}, "Y", true, 30s, {}},
      {{"-frpc-disabled=false", "-heartbeat", "1m30s"}, "http://127.0.0.1:8080", false, 90s, {}},
      // A boolean takes no separate value: "true" here is the first non-flag.
      {{"-frpc-disabled", "true", "-server", "Z"},
       "http://127.0.0.1:8080",
       true,
       30s,
       {"true", "-server", "Z"}},
      {{"run", "-server", "X"}, "http://127.0.0.1:8080", false, 30s, {"run", "-server", "X"}},
      {{"--", "-server", "X"}, "http://127.0.0.1:8080", false, 30s, {"-server", "X"}},
      {{"-", "-server", "X"}, "http://127.0.0.1:8080", false, 30s, {"-", "-server", "X"}},
  };
  // Flags a row does not name must keep the Fixture's defaults, and flags behind the stopping
  // point must stay unapplied. The last two rows differ in what is kept: "--" is dropped from the
  // rest, a lone "-" stays in it.
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.set.Parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << r.error;
    EXPECT_EQ(f.server, c.server);
    EXPECT_EQ(f.disabled, c.disabled);
    EXPECT_EQ(f.beat, c.beat);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(FlagSet, ErrorsHelpAndUsage) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::Error},
      {{"-heartbeat", "30"}, FlagSet::Outcome::Error},
      {{"-server"}, FlagSet::Outcome::Error},
      {{"-frpc-disabled=maybe"}, FlagSet::Outcome::Error},
      {{"---server", "x"}, FlagSet::Outcome::Error},
      {{"-h"}, FlagSet::Outcome::Help},
      {{"--help"}, FlagSet::Outcome::Help},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The failure message prints the first argument, so every row needs at least one.
    EXPECT_EQ(f.set.Parse(c.args).outcome, c.want) << c.args[0];
  }
  Fixture f;
  // Entries come in name order although "server" was registered first. The boolean shows neither a
  // kind nor its false default, and only the string default is quoted.
  EXPECT_EQ(f.set.Usage(),
            "Usage of agent:\n"
            "  -frpc-disabled\n    \t禁用 frpc 托管(开发调试)\n"
            "  -heartbeat duration\n    \t心跳间隔 (default 30s)\n"
            "  -server string\n    \t管理服务端地址 (default \"http://127.0.0.1:8080\")\n");
}

TEST(FlagSet, WholeNumbers) {
  struct Case {
    std::string arg;
    std::int64_t want;
    // An empty text marks a row that must parse.
    const char* error;
  } cases[] = {
      {"-port=3390", 3390, ""},
      {"-port=+7", 7, ""},
      {"-port=-1", -1, ""},
      {"-port=", 0, "invalid value \"\" for flag -port: parse error"},
      {"-port=33x", 0, "invalid value \"33x\" for flag -port: parse error"},
      {"-port=0x10", 0, "invalid value \"0x10\" for flag -port: parse error"},
      {"-port=99999999999999999999", 0,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
  };
  for (const auto& c : cases) {
    // 3389 is no row's expected value, so a parse that succeeds without storing anything is
    // noticed.
    std::int64_t port = 3389;
    FlagSet set("agent");
    set.Int("port", &port, "端口");
    auto r = set.Parse({c.arg});
    EXPECT_EQ(r.error, c.error) << c.arg;
    // The 0 in the failing rows is a filler and is not compared.
    if (*c.error == '\0') {
      EXPECT_EQ(port, c.want) << c.arg;
    }
  }
  // A default of 0 is left out of the usage text, while 3389 is shown.
  std::int64_t port = 3389, zero = 0;
  FlagSet set("agent");
  set.Int("port", &port, "端口");
  set.Int("zero", &zero, "零");
  EXPECT_EQ(set.Usage(),
            "Usage of agent:\n  -port int\n    \t端口 (default 3389)\n  -zero int\n    \t零\n");
}

}  // namespace
}  // namespace corvane::flags
