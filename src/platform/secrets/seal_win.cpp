/*
 * Hands sealing to DPAPI, which keeps the keys itself. Input blobs only borrow the caller's
 * string, while output blobs are allocated by DPAPI and pass through TakeBlob, which copies, wipes
 * and frees them.
 */
#include <windows.h>
// windows.h first: dpapi.h relies on its types.
#include <dpapi.h>

#include "platform/secrets/seal.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
namespace {

DWORD Flags(SealScope scope) {
  // DPAPI fails instead of showing a prompt, which nobody might be there to answer.
  DWORD flags = CRYPTPROTECT_UI_FORBIDDEN;
  if (scope == SealScope::Machine) flags |= CRYPTPROTECT_LOCAL_MACHINE;
  return flags;
}

// Valid only while s lives unchanged. The const_cast is needed because DATA_BLOB has a non-const
// pointer.
DATA_BLOB Blob(const std::string& s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// Takes ownership of a blob DPAPI allocated; LocalFree on destruction.
std::string TakeBlob(DATA_BLOB& b) {
  std::string out(reinterpret_cast<const char*>(b.pbData), b.cbData);
  // After Unseal this memory holds the plain text. SecureZeroMemory is not optimised away as a
  // plain memset may be.
  SecureZeroMemory(b.pbData, b.cbData);
  LocalFree(b.pbData);
  return out;
}

}  // namespace

Result<std::string> Seal(SealScope scope, const std::string& plain) {
  DATA_BLOB in = Blob(plain), out{};
  if (!CryptProtectData(&in, L"corvane", nullptr, nullptr, nullptr, Flags(scope), &out)) {
    return Fail("CryptProtectData: " + WinErrorText(GetLastError()));
  }
  return TakeBlob(out);
}

Result<std::string> Unseal(SealScope scope, const std::string& sealed) {
  DATA_BLOB in = Blob(sealed), out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, Flags(scope), &out)) {
    return Fail("CryptUnprotectData: " + WinErrorText(GetLastError()));
  }
  return TakeBlob(out);
}

}  // namespace corvane::platform
