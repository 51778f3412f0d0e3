#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/files/fs.hpp"
#include "platform/handle_win.hpp"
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

// A file that another holder keeps open (with leave to delete it) stays
// listed after its deletion until that handle closes, so its folder cannot go
// yet: the removal keeps trying within its patience, and then says so instead
// of looping for ever.
TEST(FsWin, RemoveTreeWaitsForAFileStillHeldElsewhere) {
  testing::TempDir dir;
  const std::string tree = dir.File("tree");
  ASSERT_TRUE(MkdirAll(tree));
  ASSERT_TRUE(WriteFile(tree + "/agent-console.log", "x"));
  auto hold = [&] {
    return WinHandle(CreateFileW(FsPath(tree + "/agent-console.log").c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  };

  WinHandle held = hold();
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  Status refused = RemoveTree(tree, std::chrono::milliseconds(300));
  if (refused) GTEST_SKIP() << "this system removes a held file's name at once";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  held.reset();
  ASSERT_TRUE(RemoveTree(tree));  // whatever the failed try left

  ASSERT_TRUE(MkdirAll(tree));
  ASSERT_TRUE(WriteFile(tree + "/agent-console.log", "x"));
  held = hold();
  ASSERT_TRUE(held);
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.reset();
  });
  Status removed = RemoveTree(tree, std::chrono::seconds(10));
  EXPECT_TRUE(removed) << removed.error().Text();
  EXPECT_FALSE(Exists(tree));
}

}  // namespace
}  // namespace corvane::platform
