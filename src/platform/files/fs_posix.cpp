/*
 * Linux part of the file layer, working on raw descriptors. WriteFile, AppendFile and
 * WriteFileAtomic all go through WriteWithFlags and differ in open flags, syncing and reader
 * group. An atomic write looks up the group, fills and syncs a sibling file, renames it over the
 * path and then syncs the folder. O_NOFOLLOW makes opening a path whose last part is a symbolic
 * link fail.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/pathutil.hpp"
#include "platform/files/fs.hpp"
#include "platform/files/group_posix.hpp"
#include "platform/handle_posix.hpp"
#include "platform/secrets/random.hpp"

namespace corvane::platform {
namespace {

Error ErrnoError(const std::string& op, const std::string& path, int err) {
  // Callers branch on the kind, so both permission codes give Denied; a refused link (ELOOP) is
  // Generic.
  const ErrorKind kind = err == ENOENT                   ? ErrorKind::NotFound
                         : err == EACCES || err == EPERM ? ErrorKind::Denied
                                                         : ErrorKind::Generic;
  return Error(op + " " + path + ": " + std::strerror(err), kind);
}

// write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at offset 4
// with 6 left. An interrupted call is repeated from the same offset.
Status WriteAll(int fd, const std::string& path, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// A file of its owner, or of its owner and the readers' group (0640): set
// through the open descriptor, before any content is written.
struct Readers {
  std::optional<gid_t> group;
};

Status WriteWithFlags(const std::string& path, const std::string& data, int flags, bool sync,
                      const Readers& readers = {}) {
  Fd fd(::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(ErrnoError("open", path, errno));
  if (readers.group) {
    // A uid of -1 leaves the owner as it is. The group is set before the mode, so group reading
    // never opens to the group the file was created with.
    if (::fchown(fd.get(), static_cast<uid_t>(-1), *readers.group) != 0) {
      return Fail(ErrnoError("chown", path, errno));
    }
    // fchmod ignores the umask, unlike the mode given to open: under umask 077 the file still
    // becomes 0640.
    if (::fchmod(fd.get(), 0640) != 0) return Fail(ErrnoError("chmod", path, errno));
  }
  Status st = WriteAll(fd.get(), path, data);
  // The first failure is the one reported: a failed write skips the sync, and the close that
  // follows runs in either case.
  if (st && sync && ::fsync(fd.get()) != 0) st = Fail(ErrnoError("fsync", path, errno));
  // A write can still fail at close (full disk on some file systems).
  if (::close(fd.release()) != 0 && st) st = Fail(ErrnoError("close", path, errno));
  return st;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, const std::string& data) {
  return WriteWithFlags(path, data, O_TRUNC, false);
}

Status AppendFile(const std::string& path, const std::string& data) {
  return WriteWithFlags(path, data, O_APPEND, false);
}

Status WriteFileAtomic(const std::string& path, const std::string& data, const FileAccess& access) {
  Readers readers;
  if (access.readerGroup) {
    // Looked up before any file is created, so an unknown group leaves the folder untouched.
    Result<gid_t> gid = GroupId(*access.readerGroup);
    if (!gid) return Fail(Error::Wrap("write " + path, gid.error()));
    readers.group = *gid;
  }
  // In the same folder, so the rename stays within one file system. The suffix has the form
  // RemoveLeftoverTemporaries looks for; change both together.
  std::string tmp = path + ".tmp-" + RandomHex(4);
  // Synced before the rename; otherwise a crash could leave the path naming a file whose content
  // never reached the disk.
  if (Status st = WriteWithFlags(tmp, data, O_TRUNC | O_EXCL, true, readers); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", path, err));
  }
  // The rename itself reaches the disk with the directory.
  std::string dir = pathutil::Dir(path);
  // A failure reported from here comes after the rename, so the path already has the new content.
  if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d && ::fsync(d.get()) != 0) {
    return Fail(ErrnoError("fsync", dir, errno));
  }
  return {};
}

}  // namespace corvane::platform
