#pragma once
// Small TCP pieces: a connection probe with a time-out, and a listening
// socket for local servers and tests.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace corvane::platform {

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
