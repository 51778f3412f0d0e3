/*
 * Makes a directory private on Windows, either for the account running the process or for another
 * account it is handed over to. EnsurePrivateDir creates the directory with its access list
 * already on it; if the name exists, it first checks that a plain directory stands there and then
 * lets the owner decide between resetting, leaving alone and refusing. HandOverPrivateDir works
 * only on what exists, switching on privileges first and then setting owner and list on the
 * directory and the plain files directly inside it. Both describe access as SDDL text, which
 * SecurityAttributes turns into the binary descriptor that the system calls take.
 */
#include <windows.h>
// The rest need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "platform/files/fs.hpp"
#include "platform/files/private_dir.hpp"
#include "platform/files/security_win.hpp"
#include "platform/handle_win.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
namespace {

// Whether this process runs as SYSTEM or with the Administrators group.
bool Elevated(const std::string& selfSid) {
  // SYSTEM is settled by comparing text, with no need to ask about group membership.
  if (selfSid == kSystemSid) return true;
  PSID admins = nullptr;
  if (!ConvertStringSidToSidW(Widen(kAdministratorsSid).c_str(), &admins)) return false;
  LocalMemory owned(admins);
  BOOL member = FALSE;
  // A null token means the caller's own effective token. The group must be enabled in it, so an
  // administrator's process running without elevation gives false here.
  return CheckTokenMembership(nullptr, admins, &member) && member;
}

// The owner pointer leads into the descriptor rather than to memory of its own, so the SID is
// turned into text while `owned` still holds that descriptor.
Result<std::string> OwnerSid(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                   &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Fail("owner of " + path + ": " + WinErrorText(rc));
  LocalMemory owned(sd);
  return SidText(owner);
}

// Resets the owner and the access list of a directory that exists.
Status Reset(const std::string& path, SecurityAttributes& d, bool takeOwnership) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(d.Get()->lpSecurityDescriptor, &present, &dacl, &defaulted);
  // The protected flag cuts the directory off from its parent's inheritable entries. Without it,
  // accounts allowed on the parent could gain access here too.
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  PSID self = nullptr;
  // Declared outside the block below because the SID must stay allocated until
  // SetNamedSecurityInfoW has used it.
  LocalMemory selfOwned;
  if (takeOwnership) {
    Result<std::string> sid = ProcessAccountSid();
    if (sid && ConvertStringSidToSidW(Widen(*sid).c_str(), &self)) selfOwned.reset(self);
    what |= OWNER_SECURITY_INFORMATION;
  }
  std::wstring wpath = Widen(path);
  // Without the owner flag in `what`, the null `self` is ignored and the owner stays as it was.
  // The path is passed through data() because the call takes a non-const pointer.
  DWORD rc =
      SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT, what, self, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Fail("access list of " + path + ": " + WinErrorText(rc));
  return {};
}

// Lets this process name another account as an object's owner: an
// administrator holds the privileges, switched off until asked for.
void EnablePrivilege(const wchar_t* name) {
  // Failures here are silent, since the function has no result. A right that is still missing
  // shows up when the owner is set, and that error reaches the caller. An enabled privilege stays
  // on in the process token after the return.
  WinHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put())) {
    return;
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) return;
  AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
}

// Gives an object that exists the owner and the protected access list of
// `sddl` (which names both).
Status SetOwnerAndList(const std::string& path, const std::string& sddl) {
  Result<std::unique_ptr<SecurityAttributes>> made = SecurityAttributes::FromSddl(sddl);
  if (!made) return std::unexpected(made.error());
  // `owner` and `dacl` below point into this descriptor, which `made` owns, so `made` must live
  // until the list has been set.
  PSECURITY_DESCRIPTOR sd = (*made)->Get()->lpSecurityDescriptor;
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE, present = FALSE, daclDefaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorOwner(sd, &owner, &ownerDefaulted);
  GetSecurityDescriptorDacl(sd, &present, &dacl, &daclDefaulted);
  std::wstring wpath = Widen(path);
  DWORD rc = SetNamedSecurityInfoW(
      wpath.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS)
    return Fail("owner and access list of " + path + ": " + WinErrorText(rc));
  return {};
}

// `kind` is FILE_ATTRIBUTE_DIRECTORY to ask for a directory and 0 to ask for a file. For a file
// with attributes 0x20, masking with the directory bit 0x10 leaves 0, which equals kind 0. Links
// are turned down for either kind, because the attributes read are those of the reparse point and
// not of its target.
bool IsPlain(const std::wstring& path, DWORD kind) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         (attrs & FILE_ATTRIBUTE_DIRECTORY) == kind;
}

}  // namespace

// A directory that does not exist counts as success, as there is nothing to hand over. The first
// object that fails ends the work; those before it keep their new owner and list, and a repeated
// call goes through all of them again.
Status HandOverPrivateDir(const std::string& path, const std::string& accountSid,
                          const PrivateDirOptions& options) {
  const std::wstring wpath = Widen(path);
  if (GetFileAttributesW(wpath.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // Read before anything else runs, since a later system call could overwrite the error code.
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return Fail("stat " + path + ": " + WinErrorText(err));
  }
  if (!IsPlain(wpath, FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail("refusing " + path + ": not a directory (a link or a file stands there)");
  }
  // Must come before the first SetOwnerAndList: Windows normally refuses an owner that is not in
  // the caller's own token unless the restore privilege is enabled.
  EnablePrivilege(SE_RESTORE_NAME);
  EnablePrivilege(SE_TAKE_OWNERSHIP_NAME);
  if (Status st =
          SetOwnerAndList(path, "O:" + accountSid + PrivateDirSddl(accountSid, options.readerSids));
      !st) {
    return st;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(FsPath(path), ec)) {
    const std::wstring file = entry.path().wstring();
    // Subdirectories and links are passed over, so the handover goes one level deep.
    if (!IsPlain(file, 0)) continue;
    // The reader list is empty here: `options.readerSids` goes into the directory's descriptor
    // only.
    if (Status st = SetOwnerAndList(PathText(entry.path()),
                                    "O:" + accountSid + PrivateFileSddl(accountSid, {}));
        !st) {
      return st;
    }
  }
  if (ec) return Fail("listing " + path + ": " + ec.message());
  return {};
}

Status EnsurePrivateDir(const std::string& path, const PrivateDirOptions& options) {
  // Readers are named by SID here; a group name is a Linux notion.
  if (options.group) {
    return Fail("private directory " + path +
                ": a reader group is not supported on Windows (group " + *options.group +
                "); name readers by SID");
  }
  Result<std::string> self = ProcessAccountSid();
  if (!self) return std::unexpected(self.error());
  Result<std::unique_ptr<SecurityAttributes>> d =
      SecurityAttributes::FromSddl(PrivateDirSddl(*self, options.readerSids));
  if (!d) return std::unexpected(d.error());
  std::string parent = PathText(FsPath(path).parent_path());
  // A bare relative name such as "corvane" has no parent part, so there is nothing to create
  // first. Parents made here do not get the private list.
  if (!parent.empty()) {
    if (Status made = MkdirAll(parent); !made) return made;
  }
  // A new directory gets its list as it is made, in one step.
  if (CreateDirectoryW(Widen(path).c_str(), (*d)->Get())) return {};
  if (DWORD err = GetLastError(); err != ERROR_ALREADY_EXISTS) {
    return Fail("mkdir " + path + ": " + WinErrorText(err));
  }
  // ERROR_ALREADY_EXISTS is also what a file or a link of that name gives, so the kind must be
  // checked before the owner or the list is touched.
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Fail("refusing " + path + ": not a directory (a link or a file stands there)");
  }
  Result<std::string> owner = OwnerSid(path);
  if (!owner) return std::unexpected(owner.error());
  // Applying the list again brings an existing directory in line with the current reader SIDs.
  // This test comes before the next one, so a process running as SYSTEM still refreshes a
  // directory that SYSTEM owns.
  if (*owner == *self) return Reset(path, **d, false);
  // The directory is accepted as it stands: its list is not rewritten, and the reader SIDs of this
  // call are not applied.
  if (*owner == kSystemSid || *owner == kAdministratorsSid) return {};
  if (Elevated(*self)) return Reset(path, **d, true);
  return Fail("refusing " + path + ": it belongs to another account (" + *owner +
              "), not to this one (" + *self + ")");
}

}  // namespace corvane::platform
