/*
 * Carries out TCP client connections and listening sockets over POSIX calls. Dial resolves the
 * host and tries its addresses in turn through ConnectOnce, all against one deadline, and yields a
 * connection whose socket is non-blocking. Write and Read try the socket first and turn to
 * PollUntil when it isn't ready, so waiting happens in poll, where the deadline can end it. For a
 * listener, Bind comes before Listen, and Port asks the kernel which port was bound.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "platform/errno_text_posix.hpp"
#include "platform/handle_posix.hpp"
#include "platform/net/tcp.hpp"

namespace corvane::platform {

struct TcpConn::State {
  Fd fd;
  std::string peer;  // host:port, for error texts
  std::optional<Clock::time_point> deadline;
};

struct TcpListener::State {
  Fd fd;
};

namespace {

using Clock = TcpConn::Clock;

Error TimeoutError(const std::string& op, const std::string& peer) {
  return Error(op + " tcp " + peer + ": i/o timeout", ErrorKind::Timeout);
}

// Waits until the socket is ready for `events` or the deadline passes.
// false: the deadline passed first.
bool PollUntil(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    // A negative wait makes poll block without limit, which is what a connection with no deadline
    // gets.
    int wait = -1;
    if (deadline) {
      // Worked out afresh on each pass, so an interrupted poll waits only for what is left.
      // Rounding up turns 0.3 ms into 1 ms; rounding down would report the deadline as passed too
      // soon.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, wait);
    if (n > 0) return true;  // readiness or an error: the next call reports it
    // A poll that ran out or was interrupted goes round again, and the deadline check at the top
    // decides.
    if (n < 0 && errno != EINTR) return true;
  }
}

// One non-blocking connection attempt to `addr`: the socket, or the reason.
Result<Fd> ConnectOnce(const addrinfo& addr, Clock::time_point deadline, const std::string& peer) {
  Fd fd(socket(addr.ai_family, addr.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, addr.ai_protocol));
  if (!fd) return Fail("dial tcp " + peer + ": " + ErrnoText(errno));
  if (connect(fd.get(), addr.ai_addr, addr.ai_addrlen) == 0) return fd;
  int err = errno;
  // The handshake is still under way. The socket turning writable says only that the attempt has
  // ended, so SO_ERROR is read for the outcome: 0 when connected, or a code such as ECONNREFUSED,
  // which replaces EINPROGRESS in err.
  if (err == EINPROGRESS) {
    if (!PollUntil(fd.get(), POLLOUT, deadline)) return Fail(TimeoutError("dial", peer));
    socklen_t len = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return fd;
  }
  return Fail("dial tcp " + peer + ": " + ErrnoText(err));
}

}  // namespace

TcpConn::TcpConn(std::unique_ptr<State> state) : state_(std::move(state)) {}
TcpConn::TcpConn(TcpConn&& other) noexcept = default;
TcpConn& TcpConn::operator=(TcpConn&& other) noexcept = default;
TcpConn::~TcpConn() = default;

Result<TcpConn> TcpConn::Dial(const std::string& host, int port,
                              std::chrono::milliseconds timeout) {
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
  // Each attempt overwrites this, so when every address fails the caller sees the last one's
  // reason; this text survives only an empty list.
  Result<Fd> fd = Fail("dial tcp " + peer + ": no address");
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    fd = ConnectOnce(*a, deadline, peer);
    // The addresses share one deadline: with a 1 s time-out, a first address refused after 200 ms
    // leaves 800 ms for the rest.
    if (fd || Clock::now() >= deadline) break;
  }
  // Has to follow the loop, as ConnectOnce reads each address out of the list.
  freeaddrinfo(list);
  if (!fd) return Fail(fd.error());
  auto state = std::make_unique<State>();
  state->fd = std::move(*fd);
  state->peer = peer;
  return TcpConn(std::move(state));
}

void TcpConn::SetDeadline(Clock::time_point deadline) { state_->deadline = deadline; }

Status TcpConn::Write(std::string_view data) {
  State& s = *state_;
  std::size_t done = 0;
  while (done < data.size()) {
    // Tested before each send, so a passed deadline fails the write even if the socket has room.
    // Empty data never enters the loop and succeeds.
    if (s.deadline && Clock::now() >= *s.deadline) return Fail(TimeoutError("write", s.peer));
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = send(s.fd.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      // The kernel may take only part: if 4 of 10 bytes go, the next pass offers the other 6 from
      // offset 4.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail("write tcp " + s.peer + ": " + ErrnoText(errno));
    }
    if (!PollUntil(s.fd.get(), POLLOUT, s.deadline)) return Fail(TimeoutError("write", s.peer));
  }
  return {};
}

Result<std::string> TcpConn::Read(std::size_t max) {
  State& s = *state_;
  std::string buf(max, '\0');
  for (;;) {
    if (s.deadline && Clock::now() >= *s.deadline) return Fail(TimeoutError("read", s.peer));
    ssize_t n = recv(s.fd.get(), buf.data(), buf.size(), 0);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // recv gives 0 both when the peer has closed and when no bytes were asked for, so a max of 0
    // is told apart and yields an empty string.
    if (n == 0) return max == 0 ? std::string() : Result<std::string>(Fail("EOF"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail("read tcp " + s.peer + ": " + ErrnoText(errno));
    }
    if (!PollUntil(s.fd.get(), POLLIN, s.deadline)) return Fail(TimeoutError("read", s.peer));
  }
}

TcpListener::TcpListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
TcpListener::TcpListener(TcpListener&& other) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept = default;
TcpListener::~TcpListener() = default;

Result<TcpListener> TcpListener::Bind(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail("listen: not an IPv4 address: " + host);
  }
  auto state = std::make_unique<State>();
  state->fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->fd) return Fail("socket: " + ErrnoText(errno));
  if (bind(state->fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail("bind " + host + ":" + std::to_string(port) + ": " + ErrnoText(errno));
  }
  return TcpListener(std::move(state));
}

Status TcpListener::Listen(int backlog) {
  if (listen(state_->fd.get(), backlog) != 0) return Fail("listen: " + ErrnoText(errno));
  return {};
}

int TcpListener::Port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // After a bind to port 0 this is how the port the kernel picked becomes known; 0 is returned if
  // the query fails.
  if (getsockname(state_->fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace corvane::platform
