#pragma once
// The four services the page talks to through the page bridge. Each holds the
// one shared State; page calls arrive on shell threads and may overlap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "common/apiclient/apiclient.hpp"
#include "common/ipc/ipc.hpp"
#include "common/types/types.hpp"
#include "console/services/state.hpp"

namespace corvane::platform {
class Reaper;
}  // namespace corvane::platform

namespace corvane::console {

// Sign-in, sign-out and password change.
class LoginService {
 public:
  explicit LoginService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SessionInfo Session();
  void SetServer(const std::string& address);
  // The user name as given.
  Result<std::string> Login(const std::string& username, const std::string& password);
  void Logout();
  corvane::Status ChangePassword(const std::string& oldPassword, const std::string& newPassword);

 private:
  std::shared_ptr<State> state_;
};

// The signed-in user's machines. The one place that stores renewed tokens.
class MachinesService {
 public:
  explicit MachinesService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Nothing when the server's successful answer holds no list (empty body or null).
  Result<std::optional<types::MachineList>> List();
  corvane::Status Rename(std::int64_t id, const std::string& name);
  corvane::Status SetStatus(std::int64_t id, const std::string& status);
  corvane::Status Delete(std::int64_t id);
  corvane::Status RotateKey(std::int64_t id);

 private:
  Result<apiclient::Client> client();
  std::shared_ptr<State> state_;
};

// The local agent, started from beside the console when it cannot be reached.
struct AgentServiceOptions {
  std::string dataDir;    // empty: meta::DefaultDataDir()
  std::string agentPath;  // empty: "agent.exe" ("agent" on Linux) beside the console
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::milliseconds spawnThrottle = std::chrono::seconds(60);
  std::chrono::milliseconds readyWait = std::chrono::seconds(6);
};

// Every call reaches the agent afresh; when it cannot be reached the agent is
// started, at most once per `spawnThrottle`. A started agent is independent:
// it is never stopped by the console and outlives it.
class AgentService {
 public:
  explicit AgentService(std::shared_ptr<State> state, AgentServiceOptions options = {});
  // Returns at once: agents still running are left running (see Reaper).
  ~AgentService();
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  Result<types::IPCStatus> Status();
  // Binds this machine to the signed-in account; "请先登录" when signed out.
  corvane::Status Bind(const std::string& name);
  // Works signed out too.
  corvane::Status Unbind();

 private:
  Result<ipc::Client> dial();
  std::string dataDir() const;

  std::shared_ptr<State> state_;
  AgentServiceOptions options_;
  std::mutex spawnMu_;  // held for a whole start attempt; comes before the State's lock
  std::optional<std::chrono::steady_clock::time_point> lastSpawn_;  // none: never attempted
  std::optional<Error> spawnErr_;             // the last attempt's failure; none after a success
  std::unique_ptr<platform::Reaper> reaper_;  // collects the agents started here when they end
};

// Starts the agent with "run -server <trimmed address> -data <dataDir>",
// hidden, in its own process group, output appended to agent-console.log,
// hands it to `reaper`, and waits up to `readyWait` for its endpoint file.
// An empty `agentPath` means "agent.exe" ("agent" on Linux) beside the running
// executable.
corvane::Status spawnAgent(const std::string& dataDir, const std::string& server,
                           const std::string& agentPath, std::chrono::milliseconds readyWait,
                           platform::Reaper& reaper);

// Where events for the page go ("connect:progress"). Safe to call from any
// thread; delivery is fire-and-forget.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(const std::string& name, const std::string& payloadJson) = 0;
};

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

  // Starts a remote session on a background task and returns at once.
  corvane::Status Connect(std::int64_t machineId, const std::string& name);
  // Stops every visitor still running and deletes every session directory;
  // remote desktop clients keep running.
  corvane::Status ServiceShutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::console
