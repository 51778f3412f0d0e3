// The agent program: parses the command line, then runs the agent until the
// console interrupt arrives; or, on Windows, runs it as the service, or
// installs or removes that service.
//
//   agent [run] [-server URL] [-data DIR] [-frpc PATH] [-frpc-disabled]
//         [-heartbeat DURATION] [-rdp-port PORT] [-allow-insecure-http]
//         [-control-group NAME] [-control-users LIST] [-version]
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
#include "platform/files/ownership.hpp"
#include "platform/process/interrupt.hpp"
#include "platform/process/process_args.hpp"

namespace {

namespace flags = corvane::flags;
using corvane::agent::Config;

void PrintErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The command line's values before they are checked and put into a Config.
struct Options {
  Config cfg;
  bool frpcDisabled = false;
  bool version = false;
  std::int64_t rdpPort = 0;
  std::string controlGroup;
  std::string controlUsers;
  bool asService = false;
  bool install = false;
  bool uninstall = false;
};

void DefineFlags(flags::FlagSet& set, Options& o) {
  const std::string service = corvane::meta::kServiceName;
  set.String("server", &o.cfg.ServerURL, "管理服务端地址");
  set.String("data", &o.cfg.DataDir, "数据目录(身份 / frpc 配置 / IPC 端点)");
  set.String("frpc", &o.cfg.FrpcPath, "frpc.exe 路径");
  set.Bool("frpc-disabled", &o.frpcDisabled, "禁用 frpc 托管(开发调试)");
  set.DurationFlag("heartbeat", &o.cfg.HeartbeatInterval, "心跳间隔");
  set.Bool("version", &o.version, "打印版本");
  set.Int("rdp-port", &o.rdpPort, "本机 RDP 端口(隧道只允许发布此端口)");
  set.Bool("allow-insecure-http", &o.cfg.AllowInsecureHttp,
           "允许以明文 http 连接其他机器上的管理服务端(密码与令牌将不加密传输)");
  set.String("control-group", &o.controlGroup,
             "可控制本 Agent 的用户组(Linux:数据目录与 ipc.json 对该组可读)");
  set.String("control-users", &o.controlUsers,
             "可控制本 Agent 的账户(名称或 SID,逗号分隔;安装服务时默认为当前账户)");
  set.Bool("service", &o.asService, "作为 Windows 服务运行(由服务管理器启动)");
  set.Bool("install-service", &o.install,
           "以本次的设置安装并启动 Windows 服务 " + service + "(需管理员)");
  set.Bool("uninstall-service", &o.uninstall, "停止并删除 Windows 服务 " + service + "(需管理员)");
}

// What the flag package cannot check itself; the refusal's text, or nothing.
std::optional<std::string> RefusedValue(const Options& o) {
  // The heartbeat timer needs a positive period.
  if (o.cfg.HeartbeatInterval.count() <= 0) {
    return "invalid value \"" + flags::FormatDuration(o.cfg.HeartbeatInterval) +
           "\" for flag -heartbeat: must be a positive duration";
  }
  if (o.rdpPort < 1 || o.rdpPort > 65535) {
    return "invalid value \"" + std::to_string(o.rdpPort) +
           "\" for flag -rdp-port: must be a port from 1 to 65535";
  }
  return std::nullopt;
}

int Uninstall() {
  if (corvane::Status st = corvane::agent::UninstallAgentService(); !st) {
    PrintErr("删除服务失败: " + st.error().Text() + "\n");
    return 1;
  }
  std::printf("corvane agent: 服务 %s 已删除\n", corvane::meta::kServiceName);
  return 0;
}

int Install(const Config& cfg, const Config& defaults) {
  if (corvane::Status st = corvane::agent::InstallAgentService(cfg, defaults); !st) {
    PrintErr("安装服务失败: " + st.error().Text() + "\n");
    return 1;
  }
  std::printf("corvane agent: 服务 %s 已安装并在运行(服务端 %s,数据目录 %s)\n",
              corvane::meta::kServiceName, cfg.ServerURL.c_str(), cfg.DataDir.c_str());
  return 0;
}

// Until the console interrupt: the agent stopped as the run loop ends.
int RunInForeground(const Config& cfg) {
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

// The checked settings in `o.cfg`; an exit code when the line is refused.
std::optional<int> Settle(Options& o, const flags::FlagSet& set) {
  if (std::optional<std::string> refused = RefusedValue(o)) {
    PrintErr(*refused + "\n" + set.Usage());
    return 2;
  }
  Config& cfg = o.cfg;
  if (o.frpcDisabled) cfg.FrpcEnabled = false;
  cfg.RdpPort = static_cast<int>(o.rdpPort);
  if (!o.controlGroup.empty()) cfg.ControlGroup = o.controlGroup;
  if (corvane::apiclient::SendsInTheClear(cfg.ServerURL) && !cfg.AllowInsecureHttp) {
    PrintErr("拒绝以明文 http 连接 " + cfg.ServerURL +
             ":密码与令牌将不加密传输。请使用 https,或确认风险后加 -allow-insecure-http\n");
    return 2;
  }
  // Installing names the installing account when no one is named.
  if (o.install && o.controlUsers.empty()) o.controlUsers = corvane::platform::CurrentAccount();
  corvane::Result<std::vector<std::string>> users =
      corvane::agent::ResolveControlUsers(o.controlUsers);
  if (!users) {
    PrintErr(users.error().Text() + "\n" + set.Usage());
    return 2;
  }
  cfg.ControlUsers = std::move(*users);
  return std::nullopt;
}

int RunAgent(std::vector<std::string> args) {
  if (!args.empty() && args.front() == "run") args.erase(args.begin());
  Options o;
  o.cfg.DataDir = corvane::meta::DefaultDataDir();
  o.cfg.FrpcPath = corvane::agent::FindFrpc();
  o.rdpPort = o.cfg.RdpPort;
  flags::FlagSet set("agent");
  DefineFlags(set, o);
  const Config defaults = o.cfg;

  flags::FlagSet::ParseResult parsed = set.Parse(args);
  if (parsed.outcome == flags::FlagSet::Outcome::Help) {
    PrintErr(set.Usage());
    return 0;
  }
  if (parsed.outcome == flags::FlagSet::Outcome::Error) {
    PrintErr(parsed.error + "\n" + set.Usage());
    return 2;
  }
  if (o.version) {
    std::printf("corvane agent %s\n", corvane::meta::kVersion);
    return 0;
  }
  if (int(o.asService) + int(o.install) + int(o.uninstall) > 1) {
    PrintErr("-service, -install-service and -uninstall-service exclude each other\n" +
             set.Usage());
    return 2;
  }
  if (o.uninstall) return Uninstall();
  if (std::optional<int> refused = Settle(o, set)) return *refused;
  if (o.install) return Install(o.cfg, defaults);
  if (o.asService) return corvane::agent::RunAgentService(o.cfg);
  return RunInForeground(o.cfg);
}

}  // namespace

int main(int argc, char** argv) {
  corvane::platform::BinaryStdio();
  corvane::platform::OneHeap();
  return RunAgent(corvane::platform::ProcessArgs(argc, argv));
}
