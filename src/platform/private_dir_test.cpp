/*
 * Checks the access list text of a private directory, then creates such directories on disk below
 * a temporary one. The disk tests cover missing parents, a repeated call and a plain file at the
 * path.
 */
#include "platform/private_dir.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

TEST(PrivateDir, AccessListGrantsOnlyOwnerSystemAdministratorsAndNamedReaders) {
  // The entries are compared in order: system, administrators, owner, then readers.
  EXPECT_EQ(PrivateDirSddl("S-1-5-21-1-2-3-1001", {}),
            "D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)");
  EXPECT_EQ(PrivateDirSddl("S-1-5-19", {"S-1-5-21-9-9-9-1002"}),
            "D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;FA;;;S-1-5-19)"
            "(A;OICI;FRFX;;;S-1-5-21-9-9-9-1002)");
  // Searches the whole text, so a broad group would be found in whichever entry it stood.
  for (const char* broad : {kUsersSid, kAuthenticatedUsersSid, kEveryoneSid}) {
    EXPECT_EQ(PrivateDirSddl("S-1-5-19", {}).find(broad), std::string::npos) << broad;
  }
}

TEST(PrivateDir, CreatesParentsAndAcceptsItsOwnDirectoryAgain) {
  testing::TempDir base;
  std::string dir = base.File("a/b/corvane");
  ASSERT_TRUE(EnsurePrivateDir(dir)) << dir;
  // The file shows that the second call keeps the directory's contents rather than making it anew.
  ASSERT_TRUE(WriteFile(dir + "/x", "secret"));
  ASSERT_TRUE(EnsurePrivateDir(dir));
  EXPECT_EQ(ReadFile(dir + "/x").value(), "secret");
}

TEST(PrivateDir, AFileInTheWayIsRefused) {
  testing::TempDir base;
  std::string path = base.File("corvane");
  ASSERT_TRUE(WriteFile(path, "x"));
  Status st = EnsurePrivateDir(path);
  ASSERT_FALSE(st);
  // The error has to name the path that was refused.
  EXPECT_NE(st.error().Text().find("refusing " + path), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace corvane::platform
