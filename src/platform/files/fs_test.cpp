#include "platform/files/fs.hpp"

#include <gtest/gtest.h>

#include "support/lib/testdir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace corvane::platform {
namespace {

TEST(Fs, WriteReadReplaceAppendRemove) {
  testing::TempDir dir;
  std::string sub = dir.File("a/b/中文");
  ASSERT_TRUE(MkdirAll(sub));
  std::string file = sub + "/x.json";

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

}  // namespace
}  // namespace corvane::platform
