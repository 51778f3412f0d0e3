/*
 * Runs the lexical path rules in both styles on whichever platform builds the tests, by passing
 * the style explicitly instead of relying on kNative.
 */
#include "base/pathutil.hpp"

#include <gtest/gtest.h>

namespace corvane::pathutil {
namespace {

struct Case {
  Style style;
  std::string_view in;
  std::string_view want;
};

// The table covers an empty path, repeated and trailing separators, and ".." both inside a path
// and beyond its start. The Windows rows also check that forward slashes are rewritten and that a
// UNC host and share survive.
TEST(Pathutil, CleanTable) {
  const Case cases[] = {
      {Style::Posix, "", "."},
      {Style::Posix, "/a//b/./c/", "/a/b/c"},
      {Style::Posix, "a/../../b", "../b"},
      {Style::Posix, "/../x", "/x"},
      {Style::Windows, R"(C:\ProgramData\)", R"(C:\ProgramData)"},
      {Style::Windows, R"(C:/ProgramData//corvane)", R"(C:\ProgramData\corvane)"},
      {Style::Windows, R"(C:\a\..\b)", R"(C:\b)"},
      {Style::Windows, R"(\\host\share\x\)", R"(\\host\share\x)"},
      {Style::Windows, "data", "data"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in, c.style), c.want) << c.in;
}

TEST(Pathutil, JoinDirBaseAbs) {
  EXPECT_EQ(Join(R"(C:\ProgramData\)", "corvane", Style::Windows), R"(C:\ProgramData\corvane)");
  EXPECT_EQ(Join("/var/lib/", "corvane", Style::Posix), "/var/lib/corvane");
  EXPECT_EQ(Join("data", "ipc.json", Style::Posix), "data/ipc.json");
  EXPECT_EQ(Dir("/opt/corvane/agent", Style::Posix), "/opt/corvane");
  // A name without a separator has an empty directory part, which Clean turns into ".".
  EXPECT_EQ(Dir("agent", Style::Posix), ".");
  EXPECT_EQ(Dir(R"(C:\Program Files\Corvane\console.exe)", Style::Windows),
            R"(C:\Program Files\Corvane)");
  EXPECT_EQ(Base(R"(C:\x\frpc.exe)", Style::Windows), "frpc.exe");
  EXPECT_TRUE(IsAbs("/usr/bin", Style::Posix));
  EXPECT_FALSE(IsAbs("bin", Style::Posix));
  EXPECT_TRUE(IsAbs(R"(C:\x)", Style::Windows));
  EXPECT_FALSE(IsAbs(R"(C:x)", Style::Windows));
  // A lone leading separator names no drive, so on Windows the path still depends on the current
  // one.
  EXPECT_FALSE(IsAbs(R"(\x)", Style::Windows));
  EXPECT_EQ(ToSlash(R"(C:\ProgramData\corvane\frpc.log)"), "C:/ProgramData/corvane/frpc.log");
}

}  // namespace
}  // namespace corvane::pathutil
