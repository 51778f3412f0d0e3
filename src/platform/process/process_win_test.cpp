/*
 * Checks LookPath against a temporary tree of files, changing PATH, PATHEXT and the working
 * directory for each kind of search. The cases cover extension order, quoted and relative PATH
 * entries, and names given with a path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/process/process.hpp"
#include "platform/session/env.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Puts the working directory, PATH and PATHEXT back as they were.
struct RestoreSearch {
  // The members record the state when the object is created, so it must be created before the test
  // changes anything.
  fs::path cwd = fs::current_path();
  std::optional<std::string> path = GetEnv("PATH"), pathext = GetEnv("PATHEXT");
  ~RestoreSearch() {
    fs::current_path(cwd);
    SetEnv("PATH", path.value_or(""));
    if (pathext) {
      SetEnv("PATHEXT", *pathext);
    } else {
      // PATHEXT is removed again if it was unset, while an unset PATH comes back as empty.
      UnsetEnv("PATHEXT");
    }
  }
};

TEST(LookPath, TriesTheExecutableExtensionsInOrder) {
  testing::TempDir dir;
  // Declared after dir, so it is destroyed first and leaves the temporary directory before that is
  // removed; Windows does not delete a process's current directory.
  RestoreSearch restore;
  fs::current_path(dir.Path());
  for (const auto* d : {"a", "b", "rel"}) fs::create_directory(d);
  for (const auto* f : {"a/tool.bat", "a/tool.exe", "b/tool.exe", "b/tool.com", "b/other.txt",
                        "b/plain", "rel/relonly.exe", "cwdonly.exe"}) {
    testing::WriteFile(f, "x");
  }
  // A directory with an executable extension, which the "folder" case must not find.
  fs::create_directory("b/folder.exe");
  const std::string a = dir.File("a"), b = dir.File("b");

  struct Case {
    std::string path, pathext, name;
    bool absoluteOnly;
    std::string want;  // empty: not found
  };
  // In the first case directory a holds both tool.bat and tool.exe, and .BAT comes first in
  // PATHEXT, so tool.bat wins; the result is lowercase because LookPath lowercases the extensions.
  const Case cases[] = {
      {a + ";" + b, ".BAT;.EXE", "tool", false, a + "\\tool.bat"},
      {a + ";" + b, ".exe;.bat", "tool", false, a + "\\tool.exe"},
      {b + ";" + a, "", "tool", false, b + "\\tool.com"},     // .com;.exe;.bat;.cmd
      {b + ";" + a, "EXE", "tool", false, b + "\\tool.exe"},  // the dot is added
      {b, "", "tool.exe", false, b + "\\tool.exe"},           // an extension given
      {b, "", "other.txt", false, b + "\\other.txt"},
      {b, "", "plain", false, ""},
      {b, "", "folder", false, ""},
      {"\"" + b + "\";" + a, "", "tool", false, b + "\\tool.com"},
      {"rel;" + b, "", "relonly", false, "rel\\relonly.exe"},
      {"rel;" + b, "", "relonly", true, ""},
      {b, "", "cwdonly", false, ".\\cwdonly.exe"},  // the working directory first
      {b, "", "cwdonly", true, ""},
      {"", "", b + "\\tool", true, b + "\\tool.com"},  // a path is taken as given
      {"", "", "rel\\relonly", true, "rel\\relonly.exe"},
  };
  for (const auto& c : cases) {
    SetEnv("PATH", c.path);
    SetEnv("PATHEXT", c.pathext);
    auto got = LookPath(c.name, {.absoluteOnly = c.absoluteOnly});
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.path << " " << c.name << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << " " << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.path << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::platform
