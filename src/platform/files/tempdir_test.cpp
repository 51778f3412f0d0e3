/*
 * Checks temporary directories against the real file system, with the platform's temporary
 * directory redirected into a test directory. Each test starts with a TempBase, which changes the
 * process environment and puts it back when the test ends.
 */
#include "platform/files/tempdir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/pathutil.hpp"
#include "platform/files/fs.hpp"
#include "platform/session/env.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Points the platform's temporary directory at a test directory for the
// test's duration (TMPDIR on Linux, TMP/TEMP on Windows).
class TempBase {
 public:
  // Sets all three variables on every platform, so no per-system choice is needed. `saved_`
  // follows the order of `kVars`, and the destructor pairs them by index.
  TempBase() {
    for (const char* name : kVars) {
      saved_.push_back(GetEnv(name));
      SetEnv(name, dir_.Str());
    }
  }
  ~TempBase() {
    for (std::size_t i = 0; i < std::size(kVars); ++i) {
      // A variable that was not set before is removed again, because an empty value is not the
      // same as none. `dir_` is destroyed after this body, so the environment no longer names it
      // by then.
      if (saved_[i]) {
        SetEnv(kVars[i], *saved_[i]);
      } else {
        UnsetEnv(kVars[i]);
      }
    }
  }
  const testing::TempDir& Dir() const { return dir_; }

 private:
  static constexpr const char* kVars[] = {"TMPDIR", "TMP", "TEMP"};
  testing::TempDir dir_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(PrivateTempDir, FreshPrivateDirectoriesInThePlatformTempDir) {
  TempBase base;
  // Compares the file system objects and not the text, as one directory can be spelled in several
  // ways.
  EXPECT_EQ(fs::equivalent(FsPath(TempDirPath()), base.Dir().Path()), true);

  auto a = MakePrivateTempDir("rdp-visitor-");
  auto b = MakePrivateTempDir("rdp-visitor-");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_NE(*a, *b);
  for (const auto& dir : {*a, *b}) {
    EXPECT_TRUE(pathutil::IsAbs(dir)) << dir;
    EXPECT_TRUE(fs::is_directory(FsPath(dir))) << dir;
    EXPECT_TRUE(fs::equivalent(FsPath(pathutil::Dir(dir)), base.Dir().Path())) << dir;
    EXPECT_TRUE(std::regex_match(pathutil::Base(dir), std::regex("rdp-visitor-[0-9]+"))) << dir;
#ifndef _WIN32
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
#endif
  }
}

TEST(PrivateTempDir, MissingBaseIsAnError) {
  TempBase base;
  // The name is never created, so making a directory below it fails with the system's "not found"
  // error, which must arrive as ErrorKind::NotFound.
  SetEnv("TMPDIR", base.Dir().File("missing"));
  SetEnv("TMP", base.Dir().File("missing"));
  SetEnv("TEMP", base.Dir().File("missing"));
  auto dir = MakePrivateTempDir("x-");
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().Is(ErrorKind::NotFound)) << dir.error().Text();
}

TEST(PrivateTempDir, RemoveAllQuietTakesTheWholeTreeAndNeverFails) {
  TempBase base;
  auto dir = MakePrivateTempDir("rdp-visitor-");
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  ASSERT_TRUE(WriteFile(pathutil::Join(*dir, "visitor.toml"), "x").has_value());
  ASSERT_TRUE(MkdirAll(pathutil::Join(*dir, "sub")).has_value());
  ASSERT_TRUE(WriteFile(pathutil::Join(*dir, "sub/visitor.log"), "y").has_value());

  RemoveAllQuiet(*dir);
  EXPECT_FALSE(Exists(*dir));
  RemoveAllQuiet(*dir);  // already gone
  RemoveAllQuiet("");
  // The base must survive: removal stays within the given tree, and the empty path removes
  // nothing.
  EXPECT_TRUE(fs::is_directory(base.Dir().Path()));
}

}  // namespace
}  // namespace corvane::platform
