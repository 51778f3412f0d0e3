// The agent program: parses the command line, then runs the agent until the
// console interrupt arrives; or, on Windows, runs it as the service, or
// installs or removes that service.
//
//   agent [run] [-server URL] [-data DIR] [-frpc PATH] [-frpc-disabled]
//         [-heartbeat DURATION] [-rdp-port PORT] [-allow-insecure-http]
//         [-control-users LIST] [-version]
//   agent -install-service -server URL [-control-users LIST] [other settings]
//   agent -uninstall-service
//   agent -service ...        (what the service manager runs)

#include <cstdio>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/service.hpp"
#include "base/log.hpp"
#include "common/apiclient/apiclient.hpp"
#include "common/flags/flags.hpp"
#include "common/meta/meta.hpp"
#include "platform/interrupt.hpp"
#include "platform/ownership.hpp"
#include "platform/process_args.hpp"

namespace {

void PrintErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int RunAgent(std::vector<std::string> args) {
  using corvane::agent::Config;
  namespace flags = corvane::flags;

  if (!args.empty() && args.front() == "run") args.erase(args.begin());

  Config cfg;
  cfg.DataDir = corvane::meta::DefaultDataDir();
  cfg.FrpcPath = corvane::agent::FindFrpc();
  bool frpcDisabled = false;
  bool version = false;

  flags::FlagSet set("agent");
  set.String("server", &cfg.ServerURL, "管理服务端地址");
  set.String("data", &cfg.DataDir, "数据目录(身份 / frpc 配置 / IPC 端点)");
  set.String("frpc", &cfg.FrpcPath, "frpc.exe 路径");
  set.Bool("frpc-disabled", &frpcDisabled, "禁用 frpc 托管(开发调试)");
  set.DurationFlag("heartbeat", &cfg.HeartbeatInterval, "心跳间隔");
  set.Bool("version", &version, "打印版本");
  std::int64_t rdpPort = cfg.RdpPort;
  set.Int("rdp-port", &rdpPort, "本机 RDP 端口(隧道只允许发布此端口)");
  set.Bool("allow-insecure-http", &cfg.AllowInsecureHttp,
           "允许以明文 http 连接其他机器上的管理服务端(密码与令牌将不加密传输)");
  std::string controlUsers;
  set.String("control-users", &controlUsers,
             "可控制本 Agent 的账户(名称或 SID,逗号分隔;安装服务时默认为当前账户)");
  bool asService = false;
  bool install = false;
  bool uninstall = false;
  set.Bool("service", &asService, "作为 Windows 服务运行(由服务管理器启动)");
  set.Bool("install-service", &install,
           "以本次的设置安装并启动 Windows 服务 " + std::string(corvane::meta::kServiceName) +
               "(需管理员)");
  set.Bool("uninstall-service", &uninstall,
           "停止并删除 Windows 服务 " + std::string(corvane::meta::kServiceName) + "(需管理员)");
  const Config defaults = cfg;

  flags::FlagSet::ParseResult parsed = set.Parse(args);
  if (parsed.outcome == flags::FlagSet::Outcome::Help) {
    PrintErr(set.Usage());
    return 0;
  }
  if (parsed.outcome == flags::FlagSet::Outcome::Error) {
    PrintErr(parsed.error + "\n" + set.Usage());
    return 2;
  }
  if (frpcDisabled) cfg.FrpcEnabled = false;
  if (version) {
    std::printf("corvane agent %s\n", corvane::meta::kVersion);
    return 0;
  }
  if (int(asService) + int(install) + int(uninstall) > 1) {
    PrintErr("-service, -install-service and -uninstall-service exclude each other\n" +
             set.Usage());
    return 2;
  }
  if (uninstall) {
    if (corvane::Status st = corvane::agent::UninstallAgentService(); !st) {
      PrintErr("删除服务失败: " + st.error().Text() + "\n");
      return 1;
    }
    std::printf("corvane agent: 服务 %s 已删除\n", corvane::meta::kServiceName);
    return 0;
  }
  // The heartbeat timer needs a positive period.
  if (cfg.HeartbeatInterval.count() <= 0) {
    PrintErr("invalid value \"" + flags::FormatDuration(cfg.HeartbeatInterval) +
             "\" for flag -heartbeat: must be a positive duration\n" + set.Usage());
    return 2;
  }

  if (rdpPort < 1 || rdpPort > 65535) {
    PrintErr("invalid value \"" + std::to_string(rdpPort) +
             "\" for flag -rdp-port: must be a port from 1 to 65535\n" + set.Usage());
    return 2;
  }
  cfg.RdpPort = static_cast<int>(rdpPort);
  if (corvane::apiclient::SendsInTheClear(cfg.ServerURL) && !cfg.AllowInsecureHttp) {
    PrintErr("拒绝以明文 http 连接 " + cfg.ServerURL +
             ":密码与令牌将不加密传输。请使用 https,或确认风险后加 -allow-insecure-http\n");
    return 2;
  }

  // Installing names the installing account when no one is named.
  if (install && controlUsers.empty()) controlUsers = corvane::platform::CurrentAccount();
  corvane::Result<std::vector<std::string>> users =
      corvane::agent::ResolveControlUsers(controlUsers);
  if (!users) {
    PrintErr(users.error().Text() + "\n" + set.Usage());
    return 2;
  }
  cfg.ControlUsers = std::move(*users);
  if (install) {
    if (corvane::Status st = corvane::agent::InstallAgentService(cfg, defaults); !st) {
      PrintErr("安装服务失败: " + st.error().Text() + "\n");
      return 1;
    }
    std::printf("corvane agent: 服务 %s 已安装并在运行(服务端 %s,数据目录 %s)\n",
                corvane::meta::kServiceName, cfg.ServerURL.c_str(), cfg.DataDir.c_str());
    return 0;
  }
  if (asService) return corvane::agent::RunAgentService(cfg);

  std::stop_source stop;
  corvane::platform::InterruptWatch interrupts(stop);

  auto agent = corvane::agent::Agent::New(cfg);
  if (!agent) {
    corvane::log::Line("agent 初始化失败: " + agent.error().Text());
    return 1;
  }
  if (corvane::Status st = (*agent)->Run(stop.get_token()); !st) {
    corvane::log::Line("agent 退出: " + st.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::platform::BinaryStdio();
  return RunAgent(corvane::platform::ProcessArgs(argc, argv));
}
