/*
 * Answers from Linux's own records who owns a file, which socket listens on a loopback port, and
 * whether a process holds that socket. LoopbackListener takes the owner and inode from the
 * kernel's TCP tables; HoldsSocket then looks for that inode among a process's descriptors, so the
 * two calls together tie a port to a process. User ids become decimal text everywhere, so the
 * owner of a file or socket compares directly with CurrentAccount.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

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
  // O_NOFOLLOW makes a link as the last path component fail here, and the later fstat describes
  // this same open file even if the path is replaced meanwhile.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return Fail(Error("open " + path + ": " + std::strerror(errno),
                      errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail("stat " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a plain file");
  // 022 covers the group and other write bits: mode 0664 gives 020, so true; 0644 gives 0, so
  // false.
  return FileOwnership{std::to_string(st.st_uid), (st.st_mode & 022) != 0};
}

Result<bool> HoldsSocket(int pid, std::uint64_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* list = ::opendir(dir.c_str());
  if (list == nullptr) {
    // Saved first, because building the message may change errno before the checks below.
    const int err = errno;
    const std::string why = "open " + dir + ": " + std::strerror(err);
    if (err == ENOENT) return Fail(Error(why, ErrorKind::NotFound));
    return Fail(Error(why, err == EACCES || err == EPERM ? ErrorKind::Denied : ErrorKind::Generic));
  }
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> owned(list);
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  // The wanted text is at most 29 characters, with a 20-digit inode, so a link cut off at 63
  // cannot match by mistake.
  char target[64];
  while (const dirent* entry = ::readdir(list)) {
    if (entry->d_name[0] == '.') continue;
    // A descriptor closed since it was listed reads as nothing.
    const ssize_t n = ::readlinkat(::dirfd(list), entry->d_name, target, sizeof target - 1);
    // readlinkat adds no terminator, so the comparison goes by the returned length.
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == want) return true;
  }
  return false;
}

Result<PortListener> LoopbackListener(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    Result<std::string> text = ReadFile(table);
    if (!text) continue;  // no IPv6 on this machine
    // The IPv4 table is read first, so its listener wins when both tables have one on the port.
    for (const TcpTableRow& row : ParseTcpTable(*text)) {
      if (row.state == 0x0A && row.localPort == port && ReachableFromLoopback(row.localAddress)) {
        return PortListener{std::to_string(row.uid), std::nullopt, row.inode};
      }
    }
  }
  return Fail(Error("nothing listens on 127.0.0.1:" + std::to_string(port), ErrorKind::NotFound));
}

}  // namespace corvane::platform
