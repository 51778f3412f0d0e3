// Binding this machine to a user's account, and forgetting the binding.

#include "agent/agent.hpp"
#include "agent/frpc_supervisor.hpp"
#include "base/log.hpp"
#include "common/apiclient/apiclient.hpp"
#include "common/keys/keys.hpp"
#include "common/meta/meta.hpp"
#include "platform/files/fs.hpp"
#include "platform/session/env.hpp"

namespace corvane::agent {

Result<types::IPCStatus> Agent::Bind(const types::IPCBindRequest& req) {
  // A second binding waits for the first and is then refused as already bound,
  // so two bindings never both register a machine with the server.
  std::lock_guard binding(bindMu_);
  return bindLocked(req);
}

Result<types::IPCStatus> Agent::bindLocked(const types::IPCBindRequest& req) {
  {
    std::unique_lock lock(mu_);
    if (identity_) {
      std::int64_t id = identity_->MachineID;
      lock.unlock();
      return Fail("本机已绑定为 machineId=" + std::to_string(id) + ";如需重绑请先解绑");
    }
  }
  std::string name = req.name;
  if (name.empty()) name = platform::HostName().value_or("unknown");
  if (name.empty()) name = "unknown";
  std::string osInfo = req.osInfo.empty() ? OSInfo() : req.osInfo;
  std::string machineKey = keys::NewMachineKey();

  apiclient::Client api = serverClient(cfg_.ServerURL);
  api.Token = req.jwt;
  api.MachineKey = machineKey;
  Result<types::BindResponse> resp = api.Bind(name, osInfo, meta::kVersion);
  if (!resp) return Fail(Error::Wrap("服务端绑定失败", resp.error()));

  Result<std::string> tunnel = checkedFrpcConfig(cfg_, resp->config);
  if (!tunnel) return std::unexpected(tunnel.error());
  if (corvane::Status st = platform::WriteFileAtomic(frpcConfPath(cfg_.DataDir), *tunnel); !st) {
    return std::unexpected(st.error());
  }

  Identity id{resp->machineId, machineKey,          name,
              cfg_.ServerURL,  resp->configVersion, json::Time::NowLocal()};
  std::shared_ptr<frpcSupervisor> sup;
  corvane::Status saved;
  {
    std::lock_guard lock(mu_);
    identity_ = id;
    saved = saveIdentity(cfg_.DataDir, id);
    sup_ = newFrpcSupervisor(cfg_.FrpcPath, frpcConfPath(cfg_.DataDir), cfg_.FrpcEnabled);
    sup = sup_;
  }
  // Bound in this process only: no frpc, no heartbeat from here, and after a
  // restart the machine is unbound again, so its tunnel secret goes too.
  if (!saved) {
    (void)platform::RemoveFile(frpcConfPath(cfg_.DataDir));
    return std::unexpected(saved.error());
  }

  sup->Start();
  log::Line("agent: 绑定成功 machineId=" + std::to_string(id.MachineID) + " name=" + name);
  tellServiceManager(false);
  {
    std::lock_guard lock(bgMu_);
    std::erase_if(background_, [](const BackgroundTask& t) { return t.done.load(); });
    BackgroundTask& task = background_.emplace_back();
    task.thread = std::jthread([this, &task] {
      (void)beat();
      task.done = true;
    });
  }
  return Status();
}

corvane::Status Agent::Unbind() {
  // After a binding or a configuration sync in flight, never before or
  // between its steps, so neither writes frpc.toml after it is removed.
  std::lock_guard binding(bindMu_);
  std::lock_guard sync(syncMu_);
  std::shared_ptr<frpcSupervisor> sup;
  {
    std::lock_guard lock(mu_);
    sup = std::move(sup_);
    sup_.reset();
    identity_.reset();
    reach_ = Reach::Unknown;  // the next binding may name another server
  }
  if (sup) sup->Stop();
  removeIdentity(cfg_.DataDir);
  log::Line("agent: 已解绑(本地身份与 frpc 配置已清除)");
  tellServiceManager(false);
  return {};
}

}  // namespace corvane::agent
