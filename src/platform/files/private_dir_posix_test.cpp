/*
 * Checks on a real file system the modes, groups and refusals of EnsurePrivateDir that only POSIX
 * has. Each test works in its own temporary directory, and those that depend on the umask set it
 * through UmaskGuard, which puts the old one back when the test ends. The refusal tests also look
 * at what was left behind, since a refused path must stay unchanged.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/fs.hpp"
#include "platform/files/private_dir.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

// lstat does not follow a link, so the mode is that of the path itself. A failed call fails the
// test but still returns, with mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Restores the umask a test changed.
struct UmaskGuard {
  // umask returns the mask it replaces, which is the only way to learn the old one. The mask
  // belongs to the whole process, so without the restore it would leak into later tests.
  explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

TEST(PrivateDirPosix, OwnerOnlyWhateverTheUmask) {
  testing::TempDir base;
  // With no umask, the 0777 directory below really gets 0777, so the narrowing has something to
  // do.
  UmaskGuard open(0);
  std::string fresh = base.File("fresh");
  ASSERT_TRUE(EnsurePrivateDir(fresh));
  EXPECT_EQ(ModeOf(fresh), 0700u);

  // A directory made earlier with wide permissions is narrowed.
  std::string wide = base.File("wide");
  ASSERT_EQ(::mkdir(wide.c_str(), 0777), 0);
  ASSERT_EQ(ModeOf(wide), 0777u);
  ASSERT_TRUE(EnsurePrivateDir(wide));
  EXPECT_EQ(ModeOf(wide), 0700u);

  ASSERT_TRUE(WriteFile(fresh + "/identity.json", "{}"));
  EXPECT_EQ(ModeOf(fresh + "/identity.json"), 0600u);
}

// The group of this process: the one group a plain account may always hand
// its files to.
std::string OwnGroup() {
  const group* gr = ::getgrgid(::getegid());
  // Empty when the group id has no name; the test using it then stops at its own check.
  return gr ? gr->gr_name : "";
}

TEST(PrivateDirPosix, AReaderGroupGetsEnterAndReadAndNothingMore) {
  testing::TempDir base;
  // This umask cuts the 0750 given to mkdir down to 0700, so the test passes only if the mode is
  // set again afterwards.
  UmaskGuard tight(077);
  const std::string own = OwnGroup();
  ASSERT_FALSE(own.empty());
  for (const char* name : {"fresh", "narrowed"}) {
    SCOPED_TRACE(name);
    std::string dir = base.File(name);
    // This one exists at 0700 before the group is asked for, so the second call has to widen it;
    // "fresh" is made with the group at once.
    if (std::string(name) == "narrowed") {
      ASSERT_TRUE(EnsurePrivateDir(dir));
    }
    ASSERT_TRUE(EnsurePrivateDir(dir, {.readerSids = {}, .group = own}));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, ::getegid());
  }

  // An unknown group is named, and nothing is made.
  std::string refused = base.File("refused");
  Status st = EnsurePrivateDir(refused, {.readerSids = {}, .group = "no-such-group-cv"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("no group named no-such-group-cv"), std::string::npos)
      << st.error().Text();
  // Holds because the group is looked up before the first mkdir.
  EXPECT_FALSE(Exists(refused));
}

TEST(PrivateDirPosix, ALinkInPlaceOfTheDirectoryIsRefusedAndLeftAlone) {
  testing::TempDir base;
  std::string target = base.File("elsewhere");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  std::string link = base.File("corvane");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Status st = EnsurePrivateDir(link);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("not a directory"), std::string::npos) << st.error().Text();
  // Following the link would have narrowed the target to 0700.
  EXPECT_EQ(ModeOf(target), 0755u);
}

// The attacker: another account that made the directory first.
TEST(PrivateDirPosix, ADirectoryOfAnotherAccountIsRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another uid";
  testing::TempDir base;
  std::string planted = base.File("corvane");
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  // A separate chmod, because the umask may cut the mode given to mkdir. 0777 differs from the
  // 0700 that a correction would set, so a wrongly touched directory shows.
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chown(planted.c_str(), 4242, 4242), 0);
  Status st = EnsurePrivateDir(planted);
  ASSERT_FALSE(st);
  // The bare "uid 4242" expects that no account on the machine has this id; otherwise its name
  // would come first.
  EXPECT_NE(st.error().Text().find("refusing " + planted + ": it belongs to uid 4242"),
            std::string::npos)
      << st.error().Text();
  EXPECT_EQ(ModeOf(planted), 0777u) << "a refused directory is not touched";
}

}  // namespace
}  // namespace corvane::platform
