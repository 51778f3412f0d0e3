/*
 * Checks the quoting of single arguments against a table, then the joining of whole command lines.
 */
#include "platform/process/cmdline.hpp"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(WindowsCommandLine, QuotesEachArgumentSoItArrivesUnchanged) {
  struct Case {
    std::string arg, quoted;
  };
  // Backslashes before a double quote become twice as many plus one: one gives three, two give
  // five. A trailing backslash is doubled only when the argument is quoted, as a comparison of the
  // share path with "dir with space" shows.
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"with space", R"("with space")"},
      {R"(C:\data\frpc.toml)", R"(C:\data\frpc.toml)"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(q"x)", R"("q\"x")"},
      {R"(back\"slash)", R"("back\\\"slash")"},
      {R"(two\\"q)", R"("two\\\\\"q")"},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"vertical\vtab", "\"vertical\vtab\""},
      {"中文 路径", "\"中文 路径\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, JoinsProgramAndArgumentsWithBlanks) {
  EXPECT_EQ(WindowsCommandLine({R"(C:\Program Files\corvane\frpc.exe)", "-c",
                                R"(C:\ProgramData\corvane data\frpc.toml)"}),
            R"("C:\Program Files\corvane\frpc.exe" -c "C:\ProgramData\corvane data\frpc.toml")");
  // An empty argument must show up as a quoted pair, or "x" would move into its place.
  EXPECT_EQ(WindowsCommandLine({"frpc.exe", "", "x"}), R"(frpc.exe "" x)");
}

}  // namespace
}  // namespace corvane::platform
