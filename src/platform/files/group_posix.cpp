/*
 * Looks up a group's id in the system's group database, keeping a failed lookup apart from a name
 * no group has.
 */
#include "platform/files/group_posix.hpp"

#include <grp.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace corvane::platform {

Result<gid_t> GroupId(const std::string& name) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buf(4096);
  int rc = 0;
  // ERANGE means the entry did not fit: the buffer doubles from 4096 bytes to at most 1 MiB, then
  // the error is returned.
  while ((rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return Fail("group " + name + ": " + std::strerror(rc));
  if (found == nullptr) return Fail("no group named " + name);
  return found->gr_gid;
}

}  // namespace corvane::platform
