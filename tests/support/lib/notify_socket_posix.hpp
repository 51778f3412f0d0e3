#pragma once
// systemd's notification socket as a test plays it: a datagram socket bound
// at a path of the test's folder, or at a name in the abstract namespace,
// that collects what a program tells its service manager. Linux only.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "support/lib/testdir.hpp"

namespace corvane::testing {

class NotifySocket {
 public:
  enum class Kind { Path, Abstract };

  explicit NotifySocket(const TempDir& dir, Kind kind = Kind::Path) {
    static std::atomic<int> count{0};
    address_ = kind == Kind::Path ? dir.File("notify.sock")
                                  : "@corvane-test-notify-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(++count);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    if (kind == Kind::Abstract) addr.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound_; }
  // The value NOTIFY_SOCKET names it by.
  const std::string& Address() const { return address_; }

  // The next datagram, or nothing when none arrives within the time.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace corvane::testing
