// The heartbeat and the configuration sync it may trigger.

#include "agent/agent.hpp"
#include "agent/frpc_supervisor.hpp"
#include "base/log.hpp"
#include "base/short_text.hpp"
#include "common/apiclient/apiclient.hpp"
#include "common/meta/meta.hpp"
#include "common/rdpcheck/rdpcheck.hpp"
#include "platform/files/fs.hpp"

namespace corvane::agent {

corvane::Status Agent::Beat() { return beat(); }

// Sends one heartbeat and, if the answer announces a new configuration, fetches and applies it
// before returning. Without a machine key the agent is not bound, which counts as success and
// contacts nobody.
corvane::Status Agent::beat() {
  Identity id = identitySnapshot();
  if (id.MachineKey.empty()) return {};
  apiclient::Client api = serverClient(id.ServerURL);
  api.MachineKey = id.MachineKey;
  rdpcheck::Result rdp = rdpcheck::Check(cfg_.RdpPort);
  // Noted before the request, so a change in RDP is logged even when the server cannot be reached.
  noteRdp(rdp);
  Result<types::HeartbeatResponse> resp =
      api.HeartbeatFull(id.ConfigVersion, meta::kVersion, rdp.available);
  if (!resp) {
    // A request the agent's stop ended says nothing about the server.
    if (!resp.error().Is(ErrorKind::Cancelled)) noteServer(&resp.error());
    setError("heartbeat: " + resp.error().Text());
    return std::unexpected(resp.error());
  }
  noteServer(nullptr);
  // Cleared before the sync, so that a failure of applyConfig leaves its own text behind.
  setError("");
  if (resp->configUpdated) {
    if (corvane::Status st = applyConfig(); !st) {
      setError("apply-config: " + st.error().Text());
      return st;
    }
  }
  return {};
}

// Logs changes only: two unreachable beats and then an answer give two lines. A null failure means
// the server answered; an Api error means it was reached but refused.
void Agent::noteServer(const Error* failure) {
  const Reach now = failure == nullptr            ? Reach::Answered
                    : failure->Is(ErrorKind::Api) ? Reach::Refused
                                                  : Reach::Unreachable;
  Reach before;
  {
    // Old and new state are swapped in one step, so overlapping heartbeats do not both report the
    // same change.
    std::lock_guard lock(mu_);
    before = reach_;
    reach_ = now;
  }
  if (now == before) return;
  switch (now) {
    case Reach::Answered:
      if (before != Reach::Unknown) log::Line("agent: 管理服务端已恢复");
      break;
    case Reach::Unreachable:
      log::Line("agent: 管理服务端不可达: " + ShortText(failure->Text()));
      break;
    case Reach::Refused:
      log::Line("agent: 管理服务端拒绝心跳: " + ShortText(failure->Text()));
      break;
    case Reach::Unknown:
      break;
  }
}

void Agent::noteRdp(const rdpcheck::Result& rdp) {
  std::optional<bool> before;
  {
    std::lock_guard lock(mu_);
    before = rdpAvailable_;
    rdpAvailable_ = rdp.available;
  }
  // An empty optional differs from either bool, so the first result gets past this line.
  if (before == rdp.available) return;
  // Usable from the start goes without saying.
  if (rdp.available) {
    if (before) log::Line("agent: 本机 RDP 已可用");
  } else {
    log::Line("agent: 本机 RDP 不可用: " + rdp.detail);
  }
}

// The tunnel file is written before the version is raised. If fetching, checking or writing fails,
// the old version stays and the next heartbeat still reports it.
corvane::Status Agent::applyConfig() {
  // Overlapping heartbeats may both sync; their file writes and restarts
  // happen one after the other.
  std::lock_guard sync(syncMu_);
  Identity id = identitySnapshot();
  if (id.MachineKey.empty()) return Fail("未绑定");
  apiclient::Client api = serverClient(id.ServerURL);
  api.MachineKey = id.MachineKey;
  Result<types::AgentConfigResponse> cfg = api.AgentConfig();
  if (!cfg) return std::unexpected(cfg.error());
  // A refused configuration changes nothing: the running tunnel keeps the
  // one it has.
  Result<std::string> tunnel = checkedFrpcConfig(cfg_, cfg->config);
  if (!tunnel) return std::unexpected(tunnel.error());
  if (corvane::Status st = platform::WriteFileAtomic(frpcConfPath(cfg_.DataDir), *tunnel); !st) {
    return st;
  }
  corvane::Status saved;
  std::shared_ptr<frpcSupervisor> sup;
  {
    std::lock_guard lock(mu_);
    // The identity may have gone while the request ran; then there is no version to store.
    if (identity_) {
      identity_->ConfigVersion = cfg->configVersion;
      // A failed save does not hold back the restart, since the new file is already in place; the
      // error is returned at the end.
      saved = saveIdentity(cfg_.DataDir, *identity_);
    }
    // The copied pointer keeps the supervisor alive, so Restart can run without holding mu_.
    sup = sup_;
  }
  if (sup) sup->Restart();
  log::Line("agent: 配置已更新 configVersion=" + std::to_string(cfg->configVersion) +
            ",frpc 已重启");
  return saved;
}

}  // namespace corvane::agent
