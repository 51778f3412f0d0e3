/*
 * Uses one abstract Unix socket as both the lock on a name and the mailbox behind it. Listening
 * binds the socket, creates a wake-up pipe and starts a thread that takes one connection, reads it
 * to its end and runs the handler before accepting the next. The destructor writes one byte to the
 * pipe; nobody reads it, so whichever wait the thread is in, or enters next, sees it. Sending
 * connects, writes the bytes and closes its write side, which is the end mark the reader waits
 * for.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "platform/handle_posix.hpp"
#include "platform/session/instance_channel.hpp"

namespace corvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Call this straight after the failing call, before anything else can change errno.
std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Fills addr and returns the length that must go with it. An abstract name is exactly the bytes
// the length covers, so a 6-character name gives the offset of sun_path plus 7. With Linux's
// 108-byte sun_path the longest name is 107 characters.
Result<socklen_t> AbstractAddress(const std::string& name, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) {
    return Fail("instance channel: bad name: " + name);
  }
  // Abstract namespace: a leading NUL byte, then the name (not NUL-terminated).
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Milliseconds left until the deadline, at least 0.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The kernel records these credentials when the peer connects; the peer does not send them. A
// failed query counts as another user.
bool SameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

struct InstanceListener::Impl {
  Fd listener;
  Fd wakeRead;
  Fd wakeWrite;
  Handler handler;
  Options options;
  // Declared last, so it is destroyed first, while the members its loop uses still exist.
  std::jthread thread;

  // The whole message of one connection, or nothing when it is too long, too
  // slow, from another user, or the listener is stopping.
  std::optional<std::string> Receive(int conn) {
    if (!SameUser(conn)) return std::nullopt;
    std::string message;
    // One deadline covers the whole message, so a sender that trickles bytes does not extend it.
    Clock::time_point deadline = Clock::now() + options.readTimeout;
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{conn, POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, Remaining(deadline));
      if (ready < 0 && errno == EINTR) continue;
      // Zero from poll means the deadline has passed. The stop signal is looked at before the
      // data, so stopping abandons a half-read message.
      if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return std::nullopt;
      ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      // A connection closed without any bytes delivers an empty message, not nothing.
      if (n == 0) return message;
      // Checked before appending; a message of exactly maxMessageBytes still passes.
      if (message.size() + static_cast<std::size_t>(n) > options.maxMessageBytes) {
        return std::nullopt;
      }
      message.append(buf, static_cast<std::size_t>(n));
    }
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      if (std::optional<std::string> message = Receive(conn.get())) handler(std::move(*message));
    }
  }
};

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceListener::~InstanceListener() {
  char stop = 1;
  // Retried when interrupted: without this byte the thread could wait forever, and so would the
  // join below.
  while (::write(impl_->wakeWrite.get(), &stop, 1) < 0 && errno == EINTR) {
  }
  // The thread uses Impl through a raw pointer, so it must end before impl_ is freed. For the same
  // reason a handler must not destroy its own listener: the thread would be joining itself.
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<InstanceListener>> InstanceListener::Listen(const std::string& name,
                                                                   Handler handler,
                                                                   Options options) {
  sockaddr_un addr;
  Result<socklen_t> len = AbstractAddress(name, addr);
  if (!len) return std::unexpected(len.error());
  auto impl = std::make_unique<Impl>();
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener) return Fail(Errno("instance channel: socket"));
  // This is the atomic claim on the name: of several processes starting together, one bind
  // succeeds and the others get EADDRINUSE.
  if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), *len) != 0) {
    if (errno == EADDRINUSE) return Fail("instance channel held: " + name, ErrorKind::Busy);
    return Fail(Errno("instance channel: bind"));
  }
  if (::listen(impl->listener.get(), 8) != 0) return Fail(Errno("instance channel: listen"));
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return Fail(Errno("instance channel: pipe"));
  impl->wakeRead = Fd(pipe[0]);
  impl->wakeWrite = Fd(pipe[1]);
  impl->handler = std::move(handler);
  impl->options = options;
  // All that the thread reads is set by now. The raw pointer stays valid when the unique_ptr moves
  // into the listener, since Impl itself does not move.
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] { raw->Run(); });
  return std::unique_ptr<InstanceListener>(new InstanceListener(std::move(impl)));
}

Status SendToInstance(const std::string& name, std::string_view message,
                      std::chrono::milliseconds timeout) {
  sockaddr_un addr;
  Result<socklen_t> len = AbstractAddress(name, addr);
  if (!len) return std::unexpected(len.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Errno("instance channel: socket"));
  // Bounds both the connect (a full backlog) and every write.
  timeval tv{};
  // Splits the time-out into seconds and microseconds: 1500 ms becomes 1 and 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return Fail(Errno("instance channel: setsockopt"));
  }
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), *len) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Fail("instance channel: connect timed out", ErrorKind::Timeout);
    if (errno == ECONNREFUSED) {
      return Fail("instance channel: nobody listens on " + name, ErrorKind::NotFound);
    }
    return Fail(Errno("instance channel: connect " + name));
  }
  while (!message.empty()) {
    // MSG_NOSIGNAL makes a listener that hung up show as an error instead of a SIGPIPE, which
    // would by default end the process. A send may take only part of the message; the loop sends
    // the rest.
    ssize_t n = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN)
      return Fail("instance channel: send timed out", ErrorKind::Timeout);
    if (n < 0) return Fail(Errno("instance channel: send"));
    message.remove_prefix(static_cast<std::size_t>(n));
  }
  // Success means the bytes were handed to the socket, not that the handler ran: the listener may
  // still drop the message.
  if (::shutdown(fd.get(), SHUT_WR) != 0) return Fail(Errno("instance channel: shutdown"));
  return {};
}

}  // namespace corvane::platform
