#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/files/tempdir.hpp"
#include "platform/session/env.hpp"

namespace corvane::platform {
std::string TempDirPath() {
  std::string dir = GetEnv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

namespace detail {

Result<bool> CreatePrivateDir(const std::string& path) {
  // mkdir never opens an existing entry, so a created directory is always ours.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  return Fail(Error("mkdir " + path + ": " + std::strerror(err),
                    err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
}

}  // namespace detail

}  // namespace corvane::platform
