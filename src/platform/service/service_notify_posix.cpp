/*
 * Sends notices to systemd over a Unix datagram socket. Both public functions let ServiceNotice
 * build the text and hand it to Send, which reads NOTIFY_SOCKET afresh and opens a new socket for
 * each notice. An unset or empty variable counts as success.
 */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/errno_text_posix.hpp"
#include "platform/handle_posix.hpp"
#include "platform/service/service_notify.hpp"
#include "platform/session/env.hpp"

namespace corvane::platform {
namespace {

Status Send(const std::string& text) {
  const std::optional<std::string> where = GetEnv("NOTIFY_SOCKET");
  if (!where || where->empty()) return {};
  const std::string& name = *where;
  const std::string what = "notify the service manager at " + name;
  if (name.front() != '/' && name.front() != '@') return Fail(what + ": unsupported address");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal is too long as well: a path needs one more byte for its terminator, which the zeroed
  // `addr` supplies. With Linux's 108 bytes a name may have 107.
  if (name.size() >= sizeof addr.sun_path) return Fail(what + ": address too long");
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name is the bytes after the leading NUL, no terminator; a
  // path ends with one.
  const bool abstract = name.front() == '@';
  if (abstract) addr.sun_path[0] = '\0';
  // With Linux's two-byte family, "/run/n" gives 2 + 6 + 1 = 9 and "@abc" gives 2 + 4 = 6; a
  // greater length would make the extra zeros part of the abstract name.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));

  const Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Fail(what + ": " + ErrnoText(errno));
  ssize_t sent;
  do {
    sent = ::sendto(sock.get(), text.data(), text.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(what + ": " + ErrnoText(errno));
  return {};
}

}  // namespace

Status NotifyServiceManager(ServicePhase phase, std::string_view status) {
  return Send(ServiceNotice(phase, status));
}

Status NotifyServiceStatus(std::string_view status) {
  return Send(ServiceNotice(std::nullopt, status));
}

}  // namespace corvane::platform
