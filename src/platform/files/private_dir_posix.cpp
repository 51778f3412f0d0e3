/*
 * Makes or corrects a directory that only this account, and optionally one group, may enter.
 * EnsurePrivateDir settles the group first, then makes the parents and the directory, and then
 * opens whatever stands at the path. Type, owner, group and mode are all handled on that
 * descriptor, and ownership is checked before anything is changed. A repeated call on a correct
 * directory changes nothing.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/pathutil.hpp"
#include "platform/files/fs.hpp"
#include "platform/files/group_posix.hpp"
#include "platform/files/private_dir.hpp"
#include "platform/handle_posix.hpp"

namespace corvane::platform {
namespace {

// An id without an account entry still gets a text, such as "uid 4242".
std::string UserName(uid_t uid) {
  if (const passwd* pw = getpwuid(uid))
    return std::string(pw->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

Error SysError(const std::string& what, const std::string& path, int err) {
  return Error(what + " " + path + ": " + std::strerror(err));
}

}  // namespace

Status EnsurePrivateDir(const std::string& path, const PrivateDirOptions& options) {
  const mode_t mode = options.group ? 0750 : 0700;
  // An unknown group is refused before anything is made.
  std::optional<gid_t> gid;
  if (options.group) {
    Result<gid_t> id = GroupId(*options.group);
    if (!id) return Fail(Error::Wrap("private directory " + path, id.error()));
    gid = *id;
  }
  std::string parent = pathutil::Dir(path);
  // A parent of "." or the path itself leaves nothing above to make.
  if (parent != "." && parent != path) {
    if (Status made = MkdirAll(parent); !made) return made;
  }
  // EEXIST is no error here: the checks below decide whether what already stands there is
  // acceptable.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(SysError("mkdir", path, errno));
  }
  // Checked and corrected through one descriptor, so nothing put in its
  // place meanwhile is touched.
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // With these open flags a link or a plain file shows up as one of these two errors, which get
    // the clearer refusal.
    if (errno == ELOOP || errno == ENOTDIR) {
      return Fail("refusing " + path + ": not a directory (a link or a file stands there)");
    }
    return Fail(SysError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (st.st_uid != ::geteuid()) {
    return Fail("refusing " + path + ": it belongs to " + UserName(st.st_uid) +
                ", not to this account (" + UserName(::geteuid()) + ")");
  }
  // The uid of -1 leaves the owner as it is. The group is set before the mode, so an existing 0700
  // directory opens to group members only once the group is the right one.
  if (gid && st.st_gid != *gid && ::fchown(dir.get(), static_cast<uid_t>(-1), *gid) != 0) {
    return Fail(SysError("chown", path, errno));
  }
  // The mode mkdir was given is cut by the umask; set it whole.
  if ((st.st_mode & 07777) != mode && ::fchmod(dir.get(), mode) != 0) {
    return Fail(SysError("chmod", path, errno));
  }
  return {};
}

}  // namespace corvane::platform

namespace corvane::platform {

// Always an error here, and the directory is not touched.
Status HandOverPrivateDir(const std::string& path, const std::string&, const PrivateDirOptions&) {
  return Fail("handing " + path + " over to another account is done by this system's package");
}

}  // namespace corvane::platform
