/*
 * Runs the file functions against real temporary folders on either platform: a file's life from
 * missing to removed, the clean-up of leftover temporaries, and RemoveTree with a link and with a
 * rival remover. Results are checked through ReadFile, Exists and directory listings, so the tests
 * also cover how these functions agree with each other.
 */
#include "platform/files/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/lib/testdir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace corvane::platform {
namespace {

TEST(Fs, WriteReadReplaceAppendRemove) {
  testing::TempDir dir;
  // Several missing parents and a non-ASCII name, so creating, opening and listing must all agree
  // on the UTF-8 conversion.
  std::string sub = dir.File("a/b/中文");
  ASSERT_TRUE(MkdirAll(sub));
  std::string file = sub + "/x.json";

  // The folder exists by now, so only the file itself is missing.
  Result<std::string> missing = ReadFile(file);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));

  ASSERT_TRUE(WriteFile(file, "one"));
  ASSERT_TRUE(WriteFileAtomic(file, "two"));
  EXPECT_EQ(ReadFile(file).value(), "two");
  ASSERT_TRUE(AppendFile(file, "+three"));
  EXPECT_EQ(ReadFile(file).value(), "two+three");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The append opened an existing file and left its mode alone, so this is the mode the atomic
  // write gave its temporary file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // No temporary file is left beside the replaced one.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(FsPath(sub))) ++entries;
  EXPECT_EQ(entries, 1);

  ASSERT_TRUE(RemoveFile(file));
  Status again = RemoveFile(file);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::NotFound));
  EXPECT_FALSE(Exists(file));
}

TEST(Fs, LeftoversOfAnInterruptedReplacementAreRemovedAndNothingElse) {
  testing::TempDir dir;
  std::string base = dir.File("");
  // Only the first two match. Of the rest, one has no suffix, "xyz" is too short and not hex,
  // "0a1b2c3d9" has nine digits, and the last has no name before the suffix.
  for (const char* name : {"identity.json.tmp-0a1b2c3d", "frpc.toml.tmp-deadbeef", "identity.json",
                           "ipc.json.tmp-xyz", "notes.tmp-0a1b2c3d9", ".tmp-0a1b2c3d"}) {
    ASSERT_TRUE(WriteFile(dir.File(name), "x")) << name;
  }
  RemoveLeftoverTemporaries(base);
  for (const char* gone : {"identity.json.tmp-0a1b2c3d", "frpc.toml.tmp-deadbeef"}) {
    EXPECT_FALSE(Exists(dir.File(gone))) << gone;
  }
  for (const char* kept :
       {"identity.json", "ipc.json.tmp-xyz", "notes.tmp-0a1b2c3d9", ".tmp-0a1b2c3d"}) {
    EXPECT_TRUE(Exists(dir.File(kept))) << kept;
  }
}

// A whole tree goes, a symbolic link in it without what it points to, and
// entries that another remover takes away while the tree is taken apart
// count as removed (the library's remove_all looped for ever on them).
TEST(Fs, RemoveTreeTakesEverythingBelowAndNeverFollowsALink) {
  testing::TempDir dir;
  const std::string tree = dir.File("tree");
  ASSERT_TRUE(MkdirAll(tree + "/a/b"));
  ASSERT_TRUE(WriteFile(tree + "/a/b/file", "x"));
  ASSERT_TRUE(WriteFile(tree + "/top", "y"));
  ASSERT_TRUE(MkdirAll(dir.File("outside")));
  ASSERT_TRUE(WriteFile(dir.File("outside/kept"), "z"));
  std::error_code linkError;  // Windows lets only some accounts make links
  // Where no link can be made the test still goes on, just without that case; the message at the
  // check below tells which it was.
  std::filesystem::create_directory_symlink(FsPath(dir.File("outside")), FsPath(tree + "/link"),
                                            linkError);
  ASSERT_TRUE(RemoveTree(tree));
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(Exists(dir.File("outside/kept"))) << "linked: " << !linkError;
  // The tree is already gone, and RemoveTree counts that as success, unlike RemoveFile.
  EXPECT_TRUE(RemoveTree(tree)) << "nothing there is no error";

  // How far the two removers overlap depends on scheduling, so each round is another chance for
  // them to collide.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(MkdirAll(tree));
    std::vector<std::string> files;
    for (int i = 0; i < 100; ++i) {
      files.push_back(tree + "/f" + std::to_string(i));
      ASSERT_TRUE(WriteFile(files.back(), "x"));
    }
    std::jthread other([&] {
      // Deletes from the last file backwards. Either side may win a file, so a NotFound here is
      // expected and the result is dropped.
      for (auto it = files.rbegin(); it != files.rend(); ++it) (void)RemoveFile(*it);
    });
    Status removed = RemoveTree(tree);
    // Joined before the checks, so no removal is still running when the tree is looked for.
    other.join();
    EXPECT_TRUE(removed) << removed.error().Text();
    EXPECT_FALSE(Exists(tree));
  }
}

}  // namespace
}  // namespace corvane::platform
