/*
 * Holds the lock as a bound socket descriptor: a successful bind claims the name, and closing the
 * descriptor gives it up. The socket never listens, since only the binding matters. An fd_ of -1
 * means not held, and moves leave that in the source, so one object closes each descriptor.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/instance_lock.hpp"

namespace corvane::platform {

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

bool InstanceLock::Held() const { return fd_ >= 0; }

void InstanceLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<InstanceLock> InstanceLock::Acquire(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The leading NUL takes one byte: with Linux's 108-byte sun_path, a name of 107 bytes fits and
  // one of 108 fails.
  if (name.size() + 1 > sizeof(addr.sun_path)) return Fail("instance lock name too long: " + name);
  // Abstract namespace: a leading NUL byte, then the name (not NUL-terminated).
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length must end with the name, because every byte it covers, zeros included, is part of an
  // abstract name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("instance lock: socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // Saved first, as close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return Fail("instance lock held: " + name, ErrorKind::Busy);
    return Fail(std::string("instance lock: bind: ") + std::strerror(err));
  }
  InstanceLock lock;
  lock.fd_ = fd;
  return lock;
}

}  // namespace corvane::platform
