#include <windows.h>
#include <winsock2.h>
// The rest need windows.h first.
#include <aclapi.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <ws2tcpip.h>

#include <vector>

#include "platform/files/ownership.hpp"
#include "platform/files/security_win.hpp"
#include "platform/handle_win.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
namespace {

// Rights that let an account change a file or take it over.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | DELETE |
                                     GENERIC_WRITE | GENERIC_ALL;

bool AnyoneElseMayWrite(const ACL* dacl, const std::string& owner) {
  if (dacl == nullptr) return true;  // no access list: everyone may do everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    std::string sid = SidText(&allowed->SidStart);
    if (sid != owner && !IsSystemAccount(sid)) return true;
  }
  return false;
}

// The owning process of the listener on the port: 0 when something listens
// but the system does not tell who (wine does not); nothing when nobody does.
// The owning process of the IPv4 socket listening on the port (0 where the
// system does not tell it), nothing when none listens; an error when the
// table cannot be read. The table may grow between asking its size and
// reading it (any program's new socket): then it is asked again.
Result<std::optional<int>> ListenerPid4(int port) {
  std::vector<char> buf;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 8 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    ULONG size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    buf.assign(size + 16 * sizeof(MIB_TCPROW_OWNER_PID), 0);  // room for a few more
    size = static_cast<ULONG>(buf.size());
    rc = GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (rc != NO_ERROR) return Fail("the system's table of listening sockets: " + WinErrorText(rc));
  auto* table = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    const DWORD addr = ntohl(row.dwLocalAddr);
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port &&
        (addr == INADDR_LOOPBACK || addr == INADDR_ANY)) {
      return std::optional<int>(static_cast<int>(row.dwOwningPid));
    }
  }
  return std::optional<int>();
}

}  // namespace

std::string CurrentAccount() { return ProcessAccountSid().value_or(""); }

bool IsSystemAccount(std::string_view account) {
  return account == "S-1-5-18" || account == "S-1-5-32-544" || account == "S-1-5-19" ||
         account == "S-1-5-20";
}

std::optional<std::string> AccountOfName(const std::string& name) {
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  std::wstring wname = Widen(name);
  LookupAccountNameW(nullptr, wname.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return std::nullopt;
  std::vector<BYTE> sid(sidSize);
  std::wstring domain(domainSize, L'\0');
  if (!LookupAccountNameW(nullptr, wname.c_str(), sid.data(), &sidSize, domain.data(), &domainSize,
                          &use)) {
    return std::nullopt;
  }
  return SidText(sid.data());
}

Result<FileOwnership> FileOwnershipOf(const std::string& path) {
  WinHandle f(CreateFileW(Widen(path).c_str(), READ_CONTROL,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f) {
    DWORD err = GetLastError();
    bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return Fail(Error("open " + path + ": " + WinErrorText(err),
                      missing ? ErrorKind::NotFound : ErrorKind::Generic));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return Fail(path + " is not a plain file");
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(f.get(), SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                             nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Fail("owner of " + path + ": " + WinErrorText(rc));
  LocalMemory owned(sd);
  FileOwnership result;
  result.owner = SidText(owner);
  result.writableByOthers = AnyoneElseMayWrite(dacl, result.owner);
  return result;
}

Result<bool> HoldsSocket(int, std::uint64_t) {
  return Fail("not available on Windows: LoopbackListener tells the owning process");
}

Result<PortListener> LoopbackListener(int port) {
  Result<std::optional<int>> pid = ListenerPid4(port);
  if (!pid) return Fail(pid.error());
  if (*pid) {
    return PortListener{std::nullopt, **pid > 0 ? std::optional<int>(**pid) : std::nullopt,
                        std::nullopt};
  }
  return Fail(Error("nothing listens on 127.0.0.1:" + std::to_string(port), ErrorKind::NotFound));
}

}  // namespace corvane::platform
