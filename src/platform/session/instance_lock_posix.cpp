/*
 * Takes the lock by binding a Unix socket to the name and keeps it for as long as the returned
 * object holds that socket open. Nothing listens or connects: the kernel's refusal to bind one
 * abstract name twice is the whole mechanism.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/session/instance_lock.hpp"

namespace corvane::platform {

void InstanceLock::Traits::Close(std::intptr_t h) noexcept { ::close(static_cast<int>(h)); }

Result<InstanceLock> InstanceLock::Acquire(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(addr.sun_path)) return Fail("instance lock name too long: " + name);
  // Abstract namespace: a leading NUL byte, then the name (not NUL-terminated).
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length marks where the name ends, since zero bytes after it would count as part of it:
  // "abc" gives the offset of sun_path plus 1 plus 3.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  InstanceLock lock;
  lock.held_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lock.Held()) return Fail(std::string("instance lock: socket: ") + std::strerror(errno));
  if (::bind(static_cast<int>(lock.held_.get()), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    if (err == EADDRINUSE) return Fail("instance lock held: " + name, ErrorKind::Busy);
    return Fail(std::string("instance lock: bind: ") + std::strerror(err));
  }
  return lock;
}

}  // namespace corvane::platform
