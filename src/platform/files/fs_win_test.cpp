#include <gtest/gtest.h>

#include "platform/files/fs.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

// Files take their folder's access list: a reader group is refused and the
// file stays as it was.
TEST(FsWin, AReaderGroupIsRefused) {
  testing::TempDir dir;
  const std::string file = dir.File("ipc.json");
  ASSERT_TRUE(WriteFileAtomic(file, "old"));
  Status st = WriteFileAtomic(file, "new", {.readerGroup = "corvane", .readerSids = {}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("not supported on Windows"), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(ReadFile(file).value(), "old");
}

}  // namespace
}  // namespace corvane::platform
