#pragma once
// Directories that hold secrets (the agent's data directory, the console's
// configuration directory): only their owner may read them, and what is
// created inside inherits that.
//
// Linux: mode 0700 whatever the umask (0750 with a group named by the
// caller). Windows: a protected access list (nothing inherited from the
// parent) that grants the current account, SYSTEM and Administrators full
// control, which files created inside inherit; accounts the caller names
// may only pass through the directory and list it (a file of the directory
// that they are to read names them in its own list: PrivateFileSddl).
//
// A directory that exists already must be a real directory (no link) that
// belongs to the current account; on Linux its mode is then corrected. On
// Windows a directory of SYSTEM or Administrators is accepted as it is, and a
// process running as SYSTEM or as an administrator takes over one that
// belongs to another account (owner and list reset). Anything else is
// refused with an error that names the directory and its owner.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane::platform {

struct PrivateDirOptions {
  // Windows: accounts or groups, as SID text ("S-1-5-…"), that may pass
  // through and list the directory, nothing inside.
  std::vector<std::string> readerSids;
  // Linux: a group whose members may enter and read (mode 0750); an unknown
  // group is an error and nothing is made. Windows: an error (use readerSids).
  std::optional<std::string> group;
};

// Creates the directory (and missing parents, as the umask leaves them) or
// checks and corrects the one that exists.
Status EnsurePrivateDir(const std::string& path, const PrivateDirOptions& options = {});

// Hands a directory that exists over to another account (a service's), for
// an administrator preparing it: afterwards the directory and the plain files
// directly inside belong to that account, with the access lists that
// EnsurePrivateDir and the programs' own files would give them there. A
// missing directory is left alone: the account makes its own. Windows only.
Status HandOverPrivateDir(const std::string& path, const std::string& accountSid,
                          const PrivateDirOptions& options);

// The access list, in the security descriptor language, that EnsurePrivateDir
// gives a directory on Windows for the account `ownerSid`.
std::string PrivateDirSddl(const std::string& ownerSid, const std::vector<std::string>& readerSids);

// The access list of a file of ours on Windows, set as the file is made
// (wine applies no inheritance): full control for `ownerSid`, SYSTEM and
// Administrators, and read access for the accounts of `readerSids`; nothing
// inherited.
std::string PrivateFileSddl(const std::string& ownerSid,
                            const std::vector<std::string>& readerSids);

// Well-known SIDs.
inline constexpr const char* kSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";
inline constexpr const char* kUsersSid = "S-1-5-32-545";
inline constexpr const char* kAuthenticatedUsersSid = "S-1-5-11";
inline constexpr const char* kEveryoneSid = "S-1-1-0";

}  // namespace corvane::platform
