/*
 * Dials, reads and writes TCP streams through Winsock and binds IPv4 listeners. Dial resolves the
 * host and hands its addresses to ConnectOnce until one connects or the deadline passes, then
 * keeps the non-blocking socket in the connection's State. Write and Read try the socket call
 * first, turn to WaitReady only on WSAEWOULDBLOCK and then try again, so the deadline in State
 * bounds them both. Dial and Bind start Winsock before their first socket call. A listener goes
 * through Bind and then Listen.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/handle_win.hpp"
#include "platform/net/tcp.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {

// The socket is already non-blocking when Dial stores it here. Write and Read count on that: a
// blocking call could outlast the deadline.
struct TcpConn::State {
  Socket s;
  std::string peer;  // host:port, for error texts
  // Empty until SetDeadline is called, and then Write and Read wait without limit. The time-out
  // given to Dial is not carried over.
  std::optional<Clock::time_point> deadline;
};

struct TcpListener::State {
  Socket s;
};

namespace {

using Clock = TcpConn::Clock;

// Winsock counts its starts; this one lasts for the life of the process.
void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// On Windows getaddrinfo returns Winsock error codes too, so its result can be looked up here like
// one from WSAGetLastError.
std::string SockText(int err) { return WinErrorText(static_cast<unsigned long>(err)); }

// Call it right after the failed call: the code is the thread's last error, which another Winsock
// call may replace.
Error SockError(const std::string& what) {
  return Error(what + ": " + SockText(WSAGetLastError()));
}

// Sockets are not inherited by child processes.
Socket NewSocket(int family, int type, int protocol) {
  return Socket(WSASocketW(family, type, protocol, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

// The Timeout kind lets a caller tell a passed deadline from other failures without reading the
// text.
Error TimeoutError(const std::string& op, const std::string& peer) {
  return Error(op + " tcp " + peer + ": i/o timeout", ErrorKind::Timeout);
}

// Waits until the socket is readable (or, with `write`, writable) or has
// failed, or until the deadline passes. false: the deadline passed first.
bool WaitReady(SOCKET s, bool write, std::optional<Clock::time_point> deadline) {
  // When select runs out of time it returns 0 and the loop goes round: the clock alone decides
  // whether the deadline has passed, so a wait that ends slightly early is resumed.
  for (;;) {
    timeval tv{};
    // A null pointer makes select wait without limit; it stays null when there is no deadline.
    timeval* wait = nullptr;
    if (deadline) {
      // Rounded up, so that a remainder below one microsecond still counts as time left. With 2.5
      // s left, tv_sec is 2 and tv_usec is 500000.
      auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      tv.tv_sec = static_cast<long>(left.count() / 1000000);
      tv.tv_usec = static_cast<long>(left.count() % 1000000);
      wait = &tv;
    }
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    // Winsock reports a failed non-blocking connect in the exception set, not the write set;
    // without this entry a refusal would look like a time-out.
    FD_SET(s, &failed);
    int n = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, wait);
    if (n != 0) return true;  // readiness or an error: the next call reports it
  }
}

// One non-blocking connection attempt to `addr`: the socket, or the reason.
Result<Socket> ConnectOnce(const addrinfo& addr, Clock::time_point deadline,
                           const std::string& peer) {
  Socket s = NewSocket(addr.ai_family, addr.ai_socktype, addr.ai_protocol);
  if (!s) return Fail("dial tcp " + peer + ": " + SockText(WSAGetLastError()));
  u_long nonBlocking = 1;
  int err = 0;
  if (ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) {
    err = WSAGetLastError();
  } else if (connect(s.get(), addr.ai_addr, static_cast<int>(addr.ai_addrlen)) == 0) {
    return s;
  } else {
    // WSAEWOULDBLOCK is the normal answer here: the connection attempt has begun and its outcome
    // comes later.
    err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      if (!WaitReady(s.get(), true, deadline)) return Fail(TimeoutError("dial", peer));
      // SO_ERROR overwrites err with the outcome of the attempt, 0 meaning connected. If the query
      // itself fails, err takes that error instead.
      int len = sizeof err;
      if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
        err = WSAGetLastError();
      }
      if (err == 0) return s;
    }
  }
  return Fail("dial tcp " + peer + ": " + SockText(err));
}

}  // namespace

TcpConn::TcpConn(std::unique_ptr<State> state) : state_(std::move(state)) {}
TcpConn::TcpConn(TcpConn&& other) noexcept = default;
TcpConn& TcpConn::operator=(TcpConn&& other) noexcept = default;
TcpConn::~TcpConn() = default;

Result<TcpConn> TcpConn::Dial(const std::string& host, int port,
                              std::chrono::milliseconds timeout) {
  StartWinsock();
  // One deadline covers all addresses together. The name lookup uses up part of it but is not cut
  // short by it.
  auto deadline = Clock::now() + timeout;
  std::string peer = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port is passed as digits, so no service name needs to be looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
    return Fail("dial tcp " + peer + ": " + SockText(rc));
  }
  // Each attempt replaces this value, so when all of them fail the caller gets the error of the
  // last address tried.
  Result<Socket> s = Fail("dial tcp " + peer + ": no address");
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    s = ConnectOnce(*a, deadline, peer);
    if (s || Clock::now() >= deadline) break;
  }
  freeaddrinfo(list);
  if (!s) return Fail(s.error());
  auto state = std::make_unique<State>();
  state->s = std::move(*s);
  state->peer = peer;
  return TcpConn(std::move(state));
}

// An absolute time, not a span per call: it holds for all later reads and writes until it is
// replaced.
void TcpConn::SetDeadline(Clock::time_point deadline) { state_->deadline = deadline; }

// On failure part of the data may already have been sent, and the count is not reported. Empty
// data succeeds without touching the socket.
Status TcpConn::Write(std::string_view data) {
  State& st = *state_;
  std::size_t done = 0;
  while (done < data.size()) {
    // Checked before each send, so a peer that keeps taking small pieces cannot stretch the write
    // past the deadline.
    if (st.deadline && Clock::now() >= *st.deadline) return Fail(TimeoutError("write", st.peer));
    // send takes an int length, so each call offers at most 1 MiB. For 2500000 bytes, if each
    // piece is taken whole, the calls send 1048576, 1048576 and 402848.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20));
    int n = send(st.s.get(), data.data() + done, chunk, 0);
    if (n != SOCKET_ERROR) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Fail("write tcp " + st.peer + ": " + SockText(err));
    if (!WaitReady(st.s.get(), true, st.deadline)) return Fail(TimeoutError("write", st.peer));
  }
  return {};
}

// Returns what the first successful recv brings, which may be less than max and is at most 1 MiB;
// a caller that needs an exact amount has to loop.
Result<std::string> TcpConn::Read(std::size_t max) {
  State& st = *state_;
  std::string buf(max, '\0');
  for (;;) {
    if (st.deadline && Clock::now() >= *st.deadline) return Fail(TimeoutError("read", st.peer));
    int n = recv(st.s.get(), buf.data(), static_cast<int>(std::min<std::size_t>(max, 1 << 20)), 0);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // For a non-zero max, 0 bytes means that the peer has closed its sending side, reported as the
    // error "EOF".
    if (n == 0) return max == 0 ? std::string() : Result<std::string>(Fail("EOF"));
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Fail("read tcp " + st.peer + ": " + SockText(err));
    if (!WaitReady(st.s.get(), false, st.deadline)) return Fail(TimeoutError("read", st.peer));
  }
}

TcpListener::TcpListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
TcpListener::TcpListener(TcpListener&& other) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept = default;
TcpListener::~TcpListener() = default;

// Takes a numeric IPv4 address only; a name such as "localhost" is refused. With port 0 the system
// picks a free port, which Port then tells.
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
  if (!state->s) return Fail(SockError("socket"));
  if (bind(state->s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SockError("bind " + host + ":" + std::to_string(port)));
  }
  return TcpListener(std::move(state));
}

Status TcpListener::Listen(int backlog) {
  if (listen(state_->s.get(), backlog) != 0) return Fail(SockError("listen"));
  return {};
}

// Asks the socket rather than remembering Bind's argument, so a port picked by the system is seen
// too. 0 means that the query failed.
int TcpListener::Port() const {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(state_->s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace corvane::platform
