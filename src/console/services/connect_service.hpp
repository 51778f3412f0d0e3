#pragma once
// Remote sessions through the relay: a tunnel to the machine and the remote
// desktop client over it, with progress told as "connect:progress" events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "console/services/event_sink.hpp"
#include "console/services/state.hpp"

namespace corvane::console {

struct ConnectOptions {
  // The frp client; empty: findFrpc().
  std::string frpcPath;
  // The remote desktop client program: "mstsc" on Windows, "xfreerdp" on Linux.
  std::string rdpClient;
  std::chrono::milliseconds portWait = std::chrono::seconds(5);
};

class ConnectService {
 public:
  ConnectService(std::shared_ptr<State> state, std::shared_ptr<EventSink> events,
                 ConnectOptions options = {});
  // Tears down what is still up (as ServiceShutdown) and waits for every
  // flow to end; a flow waiting for its remote desktop client stops waiting
  // without touching the client.
  ~ConnectService();
  ConnectService(const ConnectService&) = delete;
  ConnectService& operator=(const ConnectService&) = delete;

  // Starts a remote session on a background task and returns at once. A
  // machine whose session is still being set up or running is refused: one
  // session per machine.
  corvane::Status Connect(std::int64_t machineId, const std::string& name);
  // Ends the machine's session: closes its remote desktop client, after which
  // the session is reclaimed as when the user closes it ("ended" follows).
  corvane::Status EndSession(std::int64_t machineId);
  // Stops every visitor still running and deletes every session directory;
  // remote desktop clients keep running.
  corvane::Status ServiceShutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::console
