// The agent's main loop.

#include "agent/agent.hpp"
#include "agent/frpc_supervisor.hpp"
#include "base/log.hpp"
#include "base/stop_wait.hpp"
#include "common/flags/flags.hpp"
#include "platform/service/service_notify.hpp"

namespace corvane::agent {

corvane::Status Agent::Run(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    stopping_ = stop;
  }
  Result<std::unique_ptr<ipc::Server>> srv = ipc::Server::Serve(
      cfg_.DataDir, *this, {.readerGroup = cfg_.ControlGroup, .readerSids = cfg_.ControlUsers});
  if (!srv) return Fail(Error::Wrap("启动本机 IPC", srv.error()));

  bool bound;
  {
    std::lock_guard lock(mu_);
    bound = identity_.has_value();
  }
  if (bound) {
    startBackend();
    Identity id = identitySnapshot();
    log::Line("agent: 已绑定 machineId=" + std::to_string(id.MachineID) + ",心跳 " +
              flags::FormatDuration(cfg_.HeartbeatInterval) + " → " + id.ServerURL);
    // Heartbeats go where the machine was bound, whatever -server says now.
    if (id.ServerURL != cfg_.ServerURL) {
      log::Line("agent: 本机仍绑定在最初的服务端 " + id.ServerURL + ",心跳发往该服务端;-server " +
                cfg_.ServerURL + " 在解绑后才生效");
    }
  } else {
    log::Line("agent: 未绑定,等待控制台经 IPC 发起绑定(数据目录 " + cfg_.DataDir + ")");
  }
  // Ready once the control channel is served and ipc.json written (under
  // systemd; elsewhere nothing happens).
  tellServiceManager(true);

  // frpc is stopped the moment the stop is asked for: a service manager that
  // stops the whole group ends frpc too, and its end is then no crash.
  std::stop_callback stopFrpc(stop, [this] {
    std::shared_ptr<frpcSupervisor> sup;
    {
      std::lock_guard lock(mu_);
      sup = sup_;
    }
    if (sup) sup->Stop();
  });

  // A ticker: the first tick at once, so a started machine shows online
  // without waiting a period, then one every period; a heartbeat that
  // overruns leaves at most one tick waiting, the rest are dropped.
  auto period = cfg_.HeartbeatInterval;
  auto next = std::chrono::steady_clock::now();
  while (SleepUntil(stop, next)) {
    (void)beat();
    auto now = std::chrono::steady_clock::now();
    next += period;
    if (next <= now) next += ((now - next) / period) * period;
  }

  if (corvane::Status st = platform::NotifyServiceManager(platform::ServicePhase::Stopping); !st) {
    log::Line("agent: 通知 systemd 失败: " + st.error().Text());
  }
  std::shared_ptr<frpcSupervisor> sup;
  {
    std::lock_guard lock(mu_);
    sup = sup_;
  }
  if (sup) sup->Stop();
  // The endpoint file goes with the channel before the lock is given up, so a
  // new instance never loses its freshly written file to this one.
  (*srv)->Stop();
  srv->reset();
  instanceLock_.Release();
  return {};
}

}  // namespace corvane::agent
