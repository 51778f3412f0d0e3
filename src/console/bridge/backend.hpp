#pragma once
// The console's back end as every shell runs it: the one shared State loaded
// from console.json, the four services created with it in their order (login,
// machines, agent, connect), and the page bridge over them.

#include <memory>
#include <string>

#include "console/bridge/bridge.hpp"
#include "console/services/agent_service.hpp"
#include "console/services/connect_service.hpp"
#include "console/services/event_sink.hpp"
#include "console/services/login_service.hpp"
#include "console/services/machines_service.hpp"
#include "console/services/state.hpp"

namespace corvane::console {

struct BackendOptions {
  std::string statePath;  // empty: console.json in the user's configuration directory
  AgentServiceOptions agent;
  ConnectOptions connect;
};

class Backend {
 public:
  // `events` receives the services' events ("connect:progress") from any thread.
  explicit Backend(std::shared_ptr<EventSink> events, BackendOptions options = {});
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  Bridge& bridge() { return bridge_; }

  // What quitting runs: every call to the server or the agent still in
  // flight ends at once, then the services' shutdown operations, last
  // registered first. Of the four only the connect service has one: it stops
  // the tunnel of every remote session still up and deletes its temporary
  // directory.
  void Shutdown();

 private:
  std::shared_ptr<State> state_;
  LoginService login_;
  MachinesService machines_;
  AgentService agent_;
  ConnectService connect_;
  Bridge bridge_;
};

}  // namespace corvane::console
