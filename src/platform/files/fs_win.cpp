/*
 * Windows part of the file layer, working on Win32 handles. WriteFile, AppendFile and
 * WriteFileAtomic share WriteWith and differ in access right, creation rule, flushing and security
 * attributes. ReadFile and WriteWith both open a link as itself and have CheckNotLink refuse it
 * before any content passes. An atomic write settles the access list first, then fills a new
 * sibling file and moves it over the path.
 */
#include <windows.h>

#include "platform/files/fs.hpp"
#include "platform/files/private_dir.hpp"
#include "platform/files/security_win.hpp"
#include "platform/handle_win.hpp"
#include "platform/secrets/random.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
namespace {

Error WinError(const std::string& op, const std::string& path, DWORD code) {
  // Windows has separate codes for a missing file and a missing folder on the way to it; both
  // become NotFound.
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  const ErrorKind kind = missing                       ? ErrorKind::NotFound
                         : code == ERROR_ACCESS_DENIED ? ErrorKind::Denied
                                                       : ErrorKind::Generic;
  return Error(op + " " + path + ": " + WinErrorText(code), kind);
}

// Files are opened as themselves (FILE_FLAG_OPEN_REPARSE_POINT), so a link
// is seen here and refused instead of followed.
Status CheckNotLink(HANDLE f, const std::string& path) {
  // Asks the open handle, not the path, so the answer is about the very file that is then read or
  // written.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f, &info)) return Fail(WinError("stat", path, GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Fail("open " + path + ": is a link, not followed");
  }
  return {};
}

Status WriteWith(const std::string& path, const std::string& data, DWORD access, DWORD disposition,
                 bool flush, SECURITY_ATTRIBUTES* security = SecurityAttributes::PrivateFile()) {
  // Others may read the file meanwhile but not open it for writing or deleting. The security
  // attributes count when the file is created; one that OPEN_ALWAYS finds keeps its own list.
  WinHandle f(CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ, security, disposition,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f) return Fail(WinError("open", path, GetLastError()));
  if (Status plain = CheckNotLink(f.get(), path); !plain) return plain;
  size_t done = 0;
  while (done < data.size()) {
    // The API takes a 32-bit count, so data goes in pieces of at most 1 MiB: 2.5 MiB takes pieces
    // of 1, 1 and 0.5 when each is written whole.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
    DWORD n = 0;
    // The leading :: picks the Windows function; without it the name would find this namespace's
    // own WriteFile.
    if (!::WriteFile(f.get(), data.data() + done, chunk, &n, nullptr)) {
      return Fail(WinError("write", path, GetLastError()));
    }
    done += n;
  }
  if (flush && !FlushFileBuffers(f.get())) return Fail(WinError("flush", path, GetLastError()));
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // Shares everything, so reading does not stop others from opening the file to write or delete
  // it.
  WinHandle f(CreateFileW(
      Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f) return Fail(WinError("open", path, GetLastError()));
  if (Status plain = CheckNotLink(f.get(), path); !plain) return std::unexpected(plain.error());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) {
      return Fail(WinError("read", path, GetLastError()));
    }
    // A successful read of zero bytes is the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status WriteFile(const std::string& path, const std::string& data) {
  return WriteWith(path, data, GENERIC_WRITE, CREATE_ALWAYS, false);
}

Status AppendFile(const std::string& path, const std::string& data) {
  // With append access alone, without the right to write data elsewhere, each write lands at the
  // end and no seek is needed.
  return WriteWith(path, data, FILE_APPEND_DATA, OPEN_ALWAYS, false);
}

Status WriteFileAtomic(const std::string& path, const std::string& data, const FileAccess& access) {
  // There is no group of a file to hand it to.
  if (access.readerGroup) {
    return Fail("write " + path + ": a reader group of a file is not supported on Windows (group " +
                *access.readerGroup + ")");
  }
  // A file with readers gets its own list; the others share the owner-only one.
  std::unique_ptr<SecurityAttributes> own;
  SECURITY_ATTRIBUTES* security = SecurityAttributes::PrivateFile();
  if (!access.readerSids.empty()) {
    // The list is built from this process's account and the readers together; failing to learn the
    // account stops the write before any file is made.
    Result<std::string> self = ProcessAccountSid();
    if (!self) return std::unexpected(self.error());
    Result<std::unique_ptr<SecurityAttributes>> made =
        SecurityAttributes::FromSddl(PrivateFileSddl(*self, access.readerSids));
    if (!made) return std::unexpected(made.error());
    // `security` points into this object, so it must live until WriteWith has created the file.
    own = std::move(*made);
    security = own->Get();
  }
  std::string tmp = path + ".tmp-" + RandomHex(4);
  // WriteWith closes its handle on return. The handle does not share deletion, so the delete and
  // the move below would fail while it was open.
  if (Status st = WriteWith(tmp, data, GENERIC_WRITE, CREATE_NEW, true, security); !st) {
    DeleteFileW(Widen(tmp).c_str());
    return st;
  }
  // Without the replace flag the move fails when the path exists; write-through makes it return
  // only once the move is on disk.
  if (!MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Read before DeleteFileW, which can set a new last error.
    DWORD code = GetLastError();
    DeleteFileW(Widen(tmp).c_str());
    return Fail(WinError("rename", path, code));
  }
  return {};
}

}  // namespace corvane::platform
