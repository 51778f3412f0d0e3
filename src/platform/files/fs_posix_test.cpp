#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files/fs.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

struct UmaskGuard {
  explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

int Entries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A file replaced for a reader group is 0640 with that group whatever the
// umask, also where an owner-only file stood before; without the group it is
// owner-only again.
TEST(FsPosix, AtomicWriteForAReaderGroup) {
  testing::TempDir dir;
  UmaskGuard tight(077);
  const group* own = ::getgrgid(::getegid());
  ASSERT_NE(own, nullptr);
  const std::string file = dir.File("ipc.json");
  ASSERT_TRUE(WriteFileAtomic(file, "old"));

  struct Case {
    std::optional<std::string> group;
    mode_t mode;
  };
  for (const Case& c : {Case{own->gr_name, 0640}, Case{std::nullopt, 0600}}) {
    SCOPED_TRACE(c.group.value_or("no group"));
    ASSERT_TRUE(WriteFileAtomic(file, "new", {.readerGroup = c.group, .readerSids = {}}));
    struct stat st = StatOf(file);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_gid, ::getegid());
    EXPECT_EQ(ReadFile(file).value(), "new");
    EXPECT_EQ(Entries(dir.Str()), 1);
  }
}

TEST(FsPosix, AnUnknownReaderGroupLeavesTheFileAsItWas) {
  testing::TempDir dir;
  const std::string file = dir.File("ipc.json");
  ASSERT_TRUE(WriteFileAtomic(file, "old"));
  Status st = WriteFileAtomic(file, "new", {.readerGroup = "no-such-group-cv", .readerSids = {}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("no group named no-such-group-cv"), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(ReadFile(file).value(), "old");
  EXPECT_EQ(StatOf(file).st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(dir.Str()), 1);
}

// A file this account may not open is told apart from a missing one. Root
// opens anything, so as root the read runs in a child that became nobody.
TEST(FsPosix, AFileThisAccountMayNotReadIsDenied) {
  testing::TempDir dir;
  const std::string file = dir.File("ipc.json");
  ASSERT_TRUE(WriteFile(file, "{}"));
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  auto denied = [&] {
    Result<std::string> r = ReadFile(file);
    return !r && r.error().Is(ErrorKind::Denied) && !r.error().Is(ErrorKind::NotFound);
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(denied());
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && denied();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace corvane::platform
