/*
 * Finds the account the process runs under and gives its SID as text. ProcessAccountSid reads the
 * token's user entry and passes the SID to SidText, which yields an empty string when the
 * conversion fails.
 */
#include "platform/security_win.hpp"

#include <sddl.h>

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
  // This call is expected to fail; it only reports the size needed.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return Fail("GetTokenInformation: " + WinErrorText(GetLastError()));
  }
  // The SID lies inside buf, so it is turned into text before buf goes.
  return SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

}  // namespace corvane::platform
