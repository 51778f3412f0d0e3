#pragma once
// TCP for short local exchanges: a client connection that connects with a
// time-out, then writes and reads under one deadline (used to ask a local port
// what speaks there, so it carries no buffering or framing of its own); a
// connection probe; and a listening socket for local servers and tests.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::platform {

// A connected TCP socket. Move-only; destruction closes the connection.
class TcpConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to host:port within the time-out. `host` is an IP address or a
  // name; resolving a name is not covered by the time-out. Errors read
  // "dial tcp host:port: <reason>"; a time-out has ErrorKind::Timeout.
  static Result<TcpConn> Dial(const std::string& host, int port, std::chrono::milliseconds timeout);

  TcpConn(TcpConn&& other) noexcept;
  TcpConn& operator=(TcpConn&& other) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn();

  // The time after which every read and write fails with "i/o timeout"
  // (ErrorKind::Timeout). Without one they wait as long as it takes.
  void SetDeadline(Clock::time_point deadline);

  // Writes every byte. Bytes the socket can take at once leave in one send
  // call, so a short message reaches the wire as one piece.
  Status Write(std::string_view data);

  // One read of at least one and at most `max` bytes, as soon as any arrive.
  // The peer closing the connection before sending anything is the error
  // "EOF".
  Result<std::string> Read(std::size_t max);

 private:
  struct State;
  explicit TcpConn(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether a TCP connection to host:port opens within the time-out. A
// connection that opens is closed at once; nothing is sent. Refused,
// unreachable and timed-out attempts all give false. `host` is an IP address
// or a name; resolving a name is not covered by the time-out.
bool TcpConnectable(const std::string& host, int port, std::chrono::milliseconds timeout);

// A TCP socket bound to a local IPv4 address. It accepts connections only
// after Listen; until then connection attempts are refused while the port
// stays taken. Move-only; destruction closes the socket and with it every
// connection not yet accepted.
class TcpListener {
 public:
  // Binds host:port; `host` is a numeric IPv4 address, port 0 asks for any
  // free port. A port that another socket holds is an error.
  static Result<TcpListener> Bind(const std::string& host, int port);

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Starts accepting connections into a queue of about `backlog` entries.
  Status Listen(int backlog);
  int Port() const;

 private:
  struct State;
  explicit TcpListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::platform
