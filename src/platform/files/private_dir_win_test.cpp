#include <windows.h>
// The rest need windows.h first.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <set>
#include <vector>

#include "platform/files/fs.hpp"
#include "platform/files/private_dir.hpp"
#include "platform/winstr.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

// The SIDs that the access list of `path` grants anything to, read back from
// the system.
std::set<std::string> AllowedSids(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::set<std::string> sids;
  DWORD rc = GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (rc != ERROR_SUCCESS) return sids;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
      sids.insert(Narrow(text));
      LocalFree(text);
    }
  }
  LocalFree(sd);
  return sids;
}

// Also with an account allowed to control the agent: its entries never
// widen into a broad group's.
TEST(PrivateDirWin, NoEntryForUsersAuthenticatedUsersOrEveryone) {
  const std::vector<std::string> readers = {"S-1-5-21-9-9-9-1002"};
  testing::TempDir base;
  std::string dir = base.File("corvane");
  ASSERT_TRUE(EnsurePrivateDir(dir, {.readerSids = readers, .group = {}}));
  for (const char* name : {"identity.json", "frpc.toml"}) {
    ASSERT_TRUE(WriteFileAtomic(dir + "\\" + name, "secret")) << name;
  }
  ASSERT_TRUE(
      WriteFileAtomic(dir + "\\ipc.json", "secret", {.readerGroup = {}, .readerSids = readers}));
  for (const std::string& path :
       {dir, dir + "\\identity.json", dir + "\\frpc.toml", dir + "\\ipc.json"}) {
    std::set<std::string> sids = AllowedSids(path);
    EXPECT_FALSE(sids.empty()) << path;
    for (const char* broad : {kUsersSid, kAuthenticatedUsersSid, kEveryoneSid}) {
      EXPECT_EQ(sids.count(broad), 0u) << path << " grants " << broad;
    }
  }
}

// Readers are SIDs here: a group name is refused, and nothing is made.
TEST(PrivateDirWin, AReaderGroupIsRefused) {
  testing::TempDir base;
  std::string dir = base.File("corvane");
  Status st = EnsurePrivateDir(dir, {.readerSids = {}, .group = "corvane"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("not supported on Windows"), std::string::npos)
      << st.error().Text();
  EXPECT_FALSE(Exists(dir));
}

}  // namespace
}  // namespace corvane::platform
