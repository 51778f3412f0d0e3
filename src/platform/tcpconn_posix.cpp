/*
 * Runs TCP connections over non-blocking sockets so that waiting happens in poll, where a deadline
 * can end it. Dial resolves the host, tries its addresses in turn and hands the connected socket
 * to a State, which closes it when destroyed. Write and Read try the socket first and call
 * PollUntil only when it would block, then try again.
 */
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "platform/tcpconn.hpp"

namespace corvane::platform {

struct TcpConn::State {
  int fd = -1;
  std::string peer;  // host:port, for error texts
  std::optional<Clock::time_point> deadline;
  ~State() {
    if (fd >= 0) close(fd);
  }
};

namespace {

using Clock = TcpConn::Clock;

std::string ErrnoText(int err) {
  char buf[256];
  // The text may lie outside buf, so the returned pointer is what counts.
  return strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
}

Error TimeoutError(const std::string& op, const std::string& peer) {
  return Error(op + " tcp " + peer + ": i/o timeout", ErrorKind::Timeout);
}

// Waits until the socket is ready for `events` or the deadline passes.
// false: the deadline passed first.
bool PollUntil(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int wait = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as already expired. After a
      // signal or an early wake-up the loop works out the rest afresh.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, wait);
    if (n > 0) return true;  // readiness or an error: the next call reports it
    if (n < 0 && errno != EINTR) return true;
  }
}

// One non-blocking connection attempt to `addr`: the socket, or the reason.
Result<int> ConnectOnce(const addrinfo& addr, Clock::time_point deadline, const std::string& peer) {
  int fd =
      socket(addr.ai_family, addr.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, addr.ai_protocol);
  if (fd < 0) return Fail("dial tcp " + peer + ": " + ErrnoText(errno));
  if (connect(fd, addr.ai_addr, addr.ai_addrlen) == 0) return fd;
  int err = errno;
  if (err == EINPROGRESS) {
    if (!PollUntil(fd, POLLOUT, deadline)) {
      close(fd);
      return Fail(TimeoutError("dial", peer));
    }
    // Writability only says the attempt has finished; SO_ERROR tells whether it succeeded.
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return fd;
  }
  close(fd);
  return Fail("dial tcp " + peer + ": " + ErrnoText(err));
}

}  // namespace

TcpConn::TcpConn(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from connection has no State, so it closes nothing and must not be read, written or
// given a deadline.
TcpConn::TcpConn(TcpConn&& other) noexcept = default;
TcpConn& TcpConn::operator=(TcpConn&& other) noexcept = default;
TcpConn::~TcpConn() = default;

Result<TcpConn> TcpConn::Dial(const std::string& host, int port,
                              std::chrono::milliseconds timeout) {
  // One deadline covers the lookup and all addresses. With 5 s, an address refused after 1 s
  // leaves 4 s for the next, while one that never answers uses up the rest and ends the loop.
  auto deadline = Clock::now() + timeout;
  std::string peer = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
    return Fail("dial tcp " + peer + ": " + gai_strerror(rc));
  }
  // Stands if the list is empty; otherwise the last address tried supplies the error.
  Result<int> fd = Fail("dial tcp " + peer + ": no address");
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    fd = ConnectOnce(*a, deadline, peer);
    if (fd || Clock::now() >= deadline) break;
  }
  freeaddrinfo(list);
  if (!fd) return Fail(fd.error());
  auto state = std::make_unique<State>();
  state->fd = *fd;
  state->peer = peer;
  return TcpConn(std::move(state));
}

// Applies to later reads and writes until replaced. Dial's own timeout is not carried over, so a
// new connection waits without limit until this is called.
void TcpConn::SetDeadline(Clock::time_point deadline) { state_->deadline = deadline; }

Status TcpConn::Write(std::string_view data) {
  State& s = *state_;
  std::size_t done = 0;
  while (done < data.size()) {
    if (s.deadline && Clock::now() >= *s.deadline) return Fail(TimeoutError("write", s.peer));
    // send may take only part: of 10 bytes it may accept 6, and the next round sends the other 4.
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
    // process.
    ssize_t n = send(s.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail("write tcp " + s.peer + ": " + ErrnoText(errno));
    }
    if (!PollUntil(s.fd, POLLOUT, s.deadline)) return Fail(TimeoutError("write", s.peer));
  }
  return {};
}

// Returns what has arrived, up to max bytes, without waiting to fill the buffer.
Result<std::string> TcpConn::Read(std::size_t max) {
  State& s = *state_;
  std::string buf(max, '\0');
  for (;;) {
    if (s.deadline && Clock::now() >= *s.deadline) return Fail(TimeoutError("read", s.peer));
    ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // Zero bytes means the peer closed its side, unless zero were asked for.
    if (n == 0) return max == 0 ? std::string() : Result<std::string>(Fail("EOF"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail("read tcp " + s.peer + ": " + ErrnoText(errno));
    }
    if (!PollUntil(s.fd, POLLIN, s.deadline)) return Fail(TimeoutError("read", s.peer));
  }
}

}  // namespace corvane::platform
