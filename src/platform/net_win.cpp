/*
 * Probes whether a TCP port accepts connections and binds IPv4 listeners through Winsock.
 * TcpConnectable resolves the host and passes its addresses to ConnectOnce, which starts a
 * non-blocking connect and waits for it with select, until one succeeds or the shared deadline
 * passes. TcpConnectable and Bind are the entry points that start Winsock; Listen and Port work on
 * a listener that Bind has made.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/net.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {

// Owns the socket, INVALID_SOCKET meaning none, so a failed bind closes it when Bind returns.
struct TcpListener::State {
  SOCKET s = INVALID_SOCKET;
  ~State() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the life of the process.
void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Reads the thread's last Winsock error, so it must come before any further socket call.
Error SockError(const std::string& what) {
  return Error(what + ": " + WinErrorText(static_cast<unsigned long>(WSAGetLastError())));
}

// The caller owns the raw handle and must close it. The flags keep child processes from inheriting
// it, which would hold the port or connection open.
SOCKET NewSocket(int family, int type, int protocol) {
  return WSASocketW(family, type, protocol, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// One non-blocking connection attempt to `addr`, given up at the deadline.
bool ConnectOnce(const addrinfo& addr, Clock::time_point deadline) {
  SOCKET s = NewSocket(addr.ai_family, addr.ai_socktype, addr.ai_protocol);
  if (s == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  bool ok = false;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) == 0) {
    if (connect(s, addr.ai_addr, static_cast<int>(addr.ai_addrlen)) == 0) {
      ok = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      // Rounded up to whole microseconds so that a tiny remainder still gets a wait; with nothing
      // left, select is skipped and ok stays false.
      auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() > 0) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        // Split into seconds and microseconds: 1.5 s left gives 1 and 500000.
        timeval tv{static_cast<long>(left.count() / 1000000),
                   static_cast<long>(left.count() % 1000000)};
        // select gives 0 on a time-out and a negative value on an error. Winsock marks a connected
        // socket as writable and puts a failed attempt in the exception set, so both sets are
        // looked at.
        ok = select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable) &&
             !FD_ISSET(s, &failed);
      }
    }
  }
  // Reached on success as well: the probe only asks whether a connection can be made and does not
  // keep it.
  closesocket(s);
  return ok;
}

}  // namespace

bool TcpConnectable(const std::string& host, int port, std::chrono::milliseconds timeout) {
  StartWinsock();
  // Taken before the lookup and shared by all addresses, so several unresponsive ones together do
  // not multiply the time-out.
  auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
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

// The host must be a numeric IPv4 address. Port 0 lets the system pick one, to be read with Port.
Result<TcpListener> TcpListener::Bind(const std::string& host, int port) {
  StartWinsock();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail("listen: not an IPv4 address: " + host);
  }
  auto state = std::make_unique<State>();
  state->s = NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (state->s == INVALID_SOCKET) return Fail(SockError("socket"));
  if (bind(state->s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SockError("bind " + host + ":" + std::to_string(port)));
  }
  return TcpListener(std::move(state));
}

Status TcpListener::Listen(int backlog) {
  if (listen(state_->s, backlog) != 0) return Fail(SockError("listen"));
  return {};
}

// Returns the bound port in host byte order; 0 stands for a failed query.
int TcpListener::Port() const {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(state_->s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace corvane::platform
