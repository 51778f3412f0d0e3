#include <windows.h>

#include <cstdint>

#include "platform/random.hpp"
#include "platform/tempdir.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
namespace {

// Names tried before giving up when every one of them is taken.
constexpr int kAttempts = 100;

Result<std::string> RandomDigits() {
  std::uint32_t n = 0;
  auto st = SecureRandom(reinterpret_cast<unsigned char*>(&n), sizeof n);
  if (!st) return Fail(st.error());
  return std::to_string(n);
}

}  // namespace

std::string TempDirPath() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = (n == 0 || n > MAX_PATH) ? std::string("C:\\Windows\\Temp")
                                             : Narrow(std::wstring_view(buf, n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

Result<std::string> MakePrivateTempDir(const std::string& prefix) {
  const std::string base = TempDirPath();
  for (int attempt = 0;; ++attempt) {
    auto digits = RandomDigits();
    if (!digits) return Fail(digits.error());
    std::string path = base + "\\" + prefix + *digits;
    // CreateDirectoryW never opens an existing entry, so the directory is
    // always ours; it inherits the user's TEMP directory's access list.
    if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return path;
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS || attempt + 1 >= kAttempts) {
      bool missing = err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND;
      return Fail(Error("mkdir " + path + ": " + WinErrorText(err),
                        missing ? ErrorKind::NotFound : ErrorKind::Generic));
    }
  }
}

}  // namespace corvane::platform
