#include <windows.h>

#include "platform/files/tempdir.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
std::string TempDirPath() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = (n == 0 || n > MAX_PATH) ? std::string("C:\\Windows\\Temp")
                                             : Narrow(std::wstring_view(buf, n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

namespace detail {

Result<bool> CreatePrivateDir(const std::string& path) {
  // CreateDirectoryW never opens an existing entry, so a created directory is
  // always ours; it inherits the user's TEMP directory's access list.
  if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return true;
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) return false;
  bool missing = err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND;
  return Fail(Error("mkdir " + path + ": " + WinErrorText(err),
                    missing ? ErrorKind::NotFound : ErrorKind::Generic));
}

}  // namespace detail

}  // namespace corvane::platform
