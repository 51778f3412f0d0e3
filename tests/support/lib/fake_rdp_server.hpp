#pragma once
// A loopback TCP server standing in for whatever answers on a remote desktop
// port: an RDP server confirming the X.224 connection request, or another
// kind of server, or one that hangs up or keeps silent. It records the first
// bytes each connection received in a single read.
//
// Thread-safe; destruction closes every connection and joins its I/O thread.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane::testing {

// The X.224 Connection Confirm an RDP server answers the connection request
// with, in a TPKT frame (version 3, length 19), selecting TLS.
extern const std::string kRdpConnectionConfirm;

enum class RdpServerMode {
  Answer,  // read once, send the answer, close
  HangUp,  // read once, close without answering: the peer sees the end
  Silent,  // read once, never answer, keep the connection open
};

class FakeRdpServer {
 public:
  // Listening on 127.0.0.1 at a free port when it returns.
  static Result<std::unique_ptr<FakeRdpServer>> Start(RdpServerMode mode,
                                                      std::string answer = kRdpConnectionConfirm);
  ~FakeRdpServer();
  FakeRdpServer(const FakeRdpServer&) = delete;
  FakeRdpServer& operator=(const FakeRdpServer&) = delete;

  int Port() const;
  // What each connection's first read gave, in the order they were read.
  std::vector<std::string> FirstReads() const;
  int Connections() const;

  struct Impl;

 private:
  explicit FakeRdpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing
