#pragma once
// Pieces of Windows security shared by the platform's own files: memory the
// system hands out with LocalAlloc, SIDs as text, the process's own account.

#include <windows.h>

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/unique_handle.hpp"

namespace corvane::platform {

struct LocalMemoryTraits {
  static HLOCAL Invalid() noexcept { return nullptr; }
  static void Close(HLOCAL h) noexcept { LocalFree(h); }
};
// Memory the system allocated for the caller. Destruction frees it.
using LocalMemory = UniqueHandle<LocalMemoryTraits>;

// "S-1-5-…", or empty when the SID cannot be written.
std::string SidText(PSID sid);

// The SID of the account this process runs as.
Result<std::string> ProcessAccountSid();

// Security attributes made from a descriptor in the security descriptor
// language. Not copyable: the attributes point at the descriptor it owns.
class SecurityAttributes {
 public:
  static Result<std::unique_ptr<SecurityAttributes>> FromSddl(const std::string& sddl);
  // Full access for the account this process runs as, and for nobody else.
  static Result<std::unique_ptr<SecurityAttributes>> ThisAccountOnly();
  // What files of ours get as they are made: full access for this account,
  // SYSTEM and Administrators, nothing inherited. A folder's inheritable list
  // would give the same on Windows; wine applies none, so it is given here.
  // Shared and never freed; nothing when it cannot be built.
  static SECURITY_ATTRIBUTES* PrivateFile();

  SECURITY_ATTRIBUTES* Get() { return &attributes_; }

 private:
  SecurityAttributes() = default;
  LocalMemory descriptor_;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

}  // namespace corvane::platform
