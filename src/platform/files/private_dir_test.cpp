/*
 * Checks the private directory rules through the shared interface. The access lists are compared
 * as plain text, which needs no Windows call, while the other two tests make real directories and
 * files under a temporary one.
 */
#include "platform/files/private_dir.hpp"

#include <gtest/gtest.h>

#include "platform/files/fs.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

// Readers may list and pass through the directory itself; nothing of theirs
// is inherited by what is made inside, so only a file that names them in its
// own list (ipc.json) is theirs to read.
TEST(PrivateDir, AccessListGrantsOnlyOwnerSystemAdministratorsAndNamedReaders) {
  struct Case {
    std::string owner;
    std::vector<std::string> readers;
    // The full text expected from PrivateDirSddl and PrivateFileSddl for the same owner and
    // readers. The entries must come in this order too: SYSTEM, Administrators, the owner, then
    // the readers as given.
    std::string dir, file;
  };
  const Case cases[] = {
      {"S-1-5-21-1-2-3-1001",
       {},
       "D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)",
       "D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;FA;;;S-1-5-21-1-2-3-1001)"},
      {"S-1-5-80-1-2-3-4-5",
       {"S-1-5-21-9-9-9-1002", "S-1-5-21-9-9-9-1003"},
       "D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;FA;;;S-1-5-80-1-2-3-4-5)"
       "(A;;FRFX;;;S-1-5-21-9-9-9-1002)(A;;FRFX;;;S-1-5-21-9-9-9-1003)",
       "D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;FA;;;S-1-5-80-1-2-3-4-5)"
       "(A;;FR;;;S-1-5-21-9-9-9-1002)(A;;FR;;;S-1-5-21-9-9-9-1003)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrivateDirSddl(c.owner, c.readers), c.dir);
    EXPECT_EQ(PrivateFileSddl(c.owner, c.readers), c.file);
    // The search runs over the expected texts, so an edit of the table that lets in a broad group
    // fails as well. It matches parts of a text: an owner or reader whose SID begins with S-1-5-11
    // would fail it wrongly.
    for (const char* broad : {kUsersSid, kAuthenticatedUsersSid, kEveryoneSid}) {
      EXPECT_EQ(c.dir.find(broad), std::string::npos) << broad;
      EXPECT_EQ(c.file.find(broad), std::string::npos) << broad;
    }
  }
}

TEST(PrivateDir, CreatesParentsAndAcceptsItsOwnDirectoryAgain) {
  testing::TempDir base;
  std::string dir = base.File("a/b/corvane");
  // Neither "a" nor "a/b" exists yet, so this call has to make them too.
  ASSERT_TRUE(EnsurePrivateDir(dir)) << dir;
  ASSERT_TRUE(WriteFile(dir + "/x", "secret"));
  // The second call takes the path for a directory that already exists, and must keep what is
  // inside.
  ASSERT_TRUE(EnsurePrivateDir(dir));
  EXPECT_EQ(ReadFile(dir + "/x").value(), "secret");
}

TEST(PrivateDir, AFileInTheWayIsRefused) {
  testing::TempDir base;
  std::string path = base.File("corvane");
  ASSERT_TRUE(WriteFile(path, "x"));
  Status st = EnsurePrivateDir(path);
  ASSERT_FALSE(st);
  // Only the start of the message is compared; the reason after the path is left open.
  EXPECT_NE(st.error().Text().find("refusing " + path), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace corvane::platform
