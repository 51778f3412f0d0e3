/*
 * Probes whether a TCP port accepts connections and binds IPv4 listeners on POSIX sockets.
 * TcpConnectable resolves the host and passes its addresses to ConnectOnce under one shared
 * deadline, stopping at the first that connects. A probe's socket is closed whatever the outcome.
 * A listener is bound first and takes connections only after Listen.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net.hpp"

namespace corvane::platform {

// Owns the descriptor, -1 meaning none. Closing it here also covers the early returns in Bind
// after the socket was made.
struct TcpListener::State {
  int fd = -1;
  ~State() {
    if (fd >= 0) close(fd);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// Uses the result of strerror_r, not buf: the GNU form returns the text and may leave buf
// untouched.
Error SysError(const std::string& what, int err) {
  char buf[256];
  return Error(what + ": " + strerror_r(err, buf, sizeof buf));
}

// One non-blocking connection attempt to `addr`, given up at the deadline.
bool ConnectOnce(const addrinfo& addr, Clock::time_point deadline) {
  int fd =
      socket(addr.ai_family, addr.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, addr.ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, addr.ai_addr, addr.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    for (;;) {
      // poll counts whole milliseconds. Rounding up turns 0.4 ms left into 1 instead of 0, which
      // would end the attempt early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      // A signal cut the wait short: go round again with the time left worked out afresh.
      if (n < 0 && errno == EINTR) continue;
      // The socket also becomes ready when the attempt fails, so only SO_ERROR tells whether it
      // connected. On a time-out n is 0 and ok stays false.
      if (n > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

// A failed lookup, a refusal and a time-out all give false. The lookup counts against the time-out
// but is not interrupted by it.
bool TcpConnectable(const std::string& host, int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (addrinfo* a = list; a != nullptr && !ok && Clock::now() < deadline; a = a->ai_next) {
    ok = ConnectOnce(*a, deadline);
  }
  freeaddrinfo(list);
  return ok;
}

TcpListener::TcpListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
TcpListener::TcpListener(TcpListener&& other) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept = default;
TcpListener::~TcpListener() = default;

// With port 0 the system picks a free port; the host must be a numeric IPv4 address.
Result<TcpListener> TcpListener::Bind(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail("listen: not an IPv4 address: " + host);
  }
  auto state = std::make_unique<State>();
  state->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->fd < 0) return Fail(SysError("socket", errno));
  if (bind(state->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SysError("bind " + host + ":" + std::to_string(port), errno));
  }
  return TcpListener(std::move(state));
}

Status TcpListener::Listen(int backlog) {
  if (listen(state_->fd, backlog) != 0) return Fail(SysError("listen", errno));
  return {};
}

// Gives the port actually bound, in host byte order, or 0 when the query fails.
int TcpListener::Port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(state_->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace corvane::platform
