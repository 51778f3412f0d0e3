/*
 * Turns SIDs and SDDL text into the forms Windows calls need, and finds the SID of the process's
 * own account. ThisAccountOnly and PrivateFile both put that SID into an SDDL string and pass it
 * to FromSddl, which builds the object owning the descriptor.
 */
#include "platform/files/security_win.hpp"

#include <sddl.h>

#include "platform/files/private_dir.hpp"
#include "platform/handle_win.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  LocalMemory owned(text);
  return Narrow(text);
}

Result<std::string> ProcessAccountSid() {
  WinHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    return Fail("OpenProcessToken: " + WinErrorText(GetLastError()));
  }
  DWORD size = 0;
  // Called with no buffer just to learn the size; its failure is expected. The second call reports
  // real errors.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return Fail("GetTokenInformation: " + WinErrorText(GetLastError()));
  }
  // The SID lies inside `buf`, so it is turned into text before the buffer goes.
  return SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

Result<std::unique_ptr<SecurityAttributes>> SecurityAttributes::FromSddl(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1,
                                                            &sd, nullptr)) {
    return Fail("security descriptor " + sddl + ": " + WinErrorText(GetLastError()));
  }
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<SecurityAttributes> a(new SecurityAttributes());
  a->descriptor_.reset(sd);
  a->attributes_.lpSecurityDescriptor = sd;
  return a;
}

Result<std::unique_ptr<SecurityAttributes>> SecurityAttributes::ThisAccountOnly() {
  Result<std::string> self = ProcessAccountSid();
  if (!self) return std::unexpected(self.error());
  return FromSddl("D:P(A;;GA;;;" + *self + ")");
}

SECURITY_ATTRIBUTES* SecurityAttributes::PrivateFile() {
  // Built once, on the first call, and a failure is kept as well: later calls then return null
  // without trying again.
  static const std::unique_ptr<SecurityAttributes> attributes =
      []() -> std::unique_ptr<SecurityAttributes> {
    Result<std::string> self = ProcessAccountSid();
    if (!self) return nullptr;
    auto made = FromSddl(PrivateFileSddl(*self, {}));
    return made ? std::move(*made) : nullptr;
  }();
  return attributes ? attributes->Get() : nullptr;
}

}  // namespace corvane::platform
