#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/fs.hpp"
#include "platform/files/ownership.hpp"
#include "platform/handle_posix.hpp"

namespace corvane::platform {

std::string CurrentAccount() { return std::to_string(::geteuid()); }

bool IsSystemAccount(std::string_view account) { return account == "0"; }

std::optional<std::string> AccountOfName(const std::string& name) {
  if (const passwd* pw = ::getpwnam(name.c_str())) return std::to_string(pw->pw_uid);
  return std::nullopt;
}

Result<FileOwnership> FileOwnershipOf(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return Fail(Error("open " + path + ": " + std::strerror(errno),
                      errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail("stat " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a plain file");
  return FileOwnership{std::to_string(st.st_uid), (st.st_mode & 022) != 0};
}

Result<PortListener> LoopbackListener(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    Result<std::string> text = ReadFile(table);
    if (!text) continue;  // no IPv6 on this machine
    for (const TcpTableRow& row : ParseTcpTable(*text)) {
      if (row.state == 0x0A && row.localPort == port && ReachableFromLoopback(row.localAddress)) {
        return PortListener{std::to_string(row.uid), std::nullopt};
      }
    }
  }
  return Fail(Error("nothing listens on 127.0.0.1:" + std::to_string(port), ErrorKind::NotFound));
}

}  // namespace corvane::platform
