#pragma once
// The console's remote sessions against the real peers: a console signed in
// to the fake management server whose ConnectService starts real frpc
// visitors, the progress events it sends the page, and what it leaves
// running or on disk.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "console/services/connect_service.hpp"
#include "console/services/state.hpp"
#include "realpeers/fixture.hpp"
#include "realpeers/peers.hpp"

namespace corvane::realpeers {

// The "connect:progress" events of the sessions, in arrival order.
class Progress : public console::EventSink {
 public:
  struct Event {
    std::int64_t machineId = 0;
    std::string name, stage, detail;
  };

  void Emit(const std::string& name, const std::string& payloadJson) override {
    if (name != "connect:progress") return;
    Result<json::Value> v = json::Parse(payloadJson);
    if (!v) return;
    Event e;
    for (const auto& [key, value] : v->members) {
      if (key == "machineId") e.machineId = std::stoll(value.text);
      if (key == "name") e.name = value.text;
      if (key == "stage") e.stage = value.text;
      if (key == "detail") e.detail = value.text;
    }
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }

  // Waits for the n-th event (counting from 1); false when time ran out.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Stages() {
    std::vector<std::string> out;
    for (const Event& e : Events()) out.push_back(e.stage);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class ConsoleSessions : public RealPeers {
 protected:
  void SetUp() override {
    RealPeers::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(platform::MkdirAll(root.File("tmp")));
    tmp.emplace("TMPDIR", root.File("tmp"));
  }

  // A console signed in as alice, its sessions using the real frpc and
  // FreeRDP's client (or another program standing in for it).
  void StartConsole(const std::string& rdpClient = "xfreerdp") {
    state = console::State::loadState(root.File("console.json"));
    state->setSession(server->BaseUrl(), jwt, "", "alice");
    events = std::make_shared<Progress>();
    console::ConnectOptions opts;
    opts.frpcPath = frp.frpc;
    opts.rdpClient = rdpClient;
    service = std::make_unique<console::ConnectService>(state, events, opts);
  }

  // The session directories the console left in its temporary directory.
  std::vector<std::string> SessionDirs() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root.File("tmp"))) {
      if (e.path().filename().string().rfind("rdp-visitor-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  // The console's visitors now running: frpc started with a configuration
  // inside the console's temporary directory.
  std::vector<int> Visitors() const {
    std::vector<int> out;
    const std::string prefix = root.File("tmp") + "/";
    for (const auto& [pid, cmd] : RunningCommandLines()) {
      if (cmd.size() == 3 && cmd[0] == frp.frpc && cmd[1] == "-c" && cmd[2].rfind(prefix, 0) == 0) {
        out.push_back(pid);
      }
    }
    return out;
  }

  // FreeRDP's clients started for 127.0.0.1:port.
  static std::vector<int> Clients(int port) {
    return ProcessesOf("xfreerdp", {"/v:127.0.0.1:" + std::to_string(port)});
  }

  std::optional<ScopedEnv> tmp;
  std::shared_ptr<console::State> state;
  std::shared_ptr<Progress> events;
  std::unique_ptr<console::ConnectService> service;
};

}  // namespace corvane::realpeers
