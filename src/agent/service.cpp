/*
 * Installs the agent as a service and runs it when the service manager launches it. Installing
 * turns a Config into a command line, registers it, hands over an existing data directory, starts
 * the service and polls its state. The launched program gets its settings back from that command
 * line, so a setting missing there falls back to its default. In the service run, log lines go to
 * a file in the data directory, the same file a failed start names in its error text.
 */
#include "agent/service.hpp"

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/log.hpp"
#include "base/pathutil.hpp"
#include "common/flags/flags.hpp"
#include "common/meta/meta.hpp"
#include "platform/files/fs.hpp"
#include "platform/files/ownership.hpp"
#include "platform/files/private_dir.hpp"
#include "platform/service/service_control.hpp"
#include "platform/service/service_host.hpp"
#include "platform/service/service_install.hpp"
#include "platform/session/env.hpp"

namespace corvane::agent {
namespace {

constexpr const char* kDisplayName = "Corvane Agent";
constexpr const char* kDescription =
    "Corvane: 经中继发布本机远程桌面,向管理服务端发送心跳,并在 127.0.0.1 "
    "上为本机控制台提供控制通道。";
// The pause between two state queries in WaitRunning; with kServiceWait at 30 s that makes about
// 120 queries at most.
constexpr std::chrono::milliseconds kPoll{250};

std::string Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// A relative path is resolved against the current directory of the installing process, because the
// service will start in another one. If that fails, the path is returned as given.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(platform::FsPath(path), ec);
  return ec ? path : platform::PathText(abs.lexically_normal());
}

// Appends whole log lines to the service's log, moving a full log aside.
class ServiceLog {
 public:
  explicit ServiceLog(std::string path) : path_(std::move(path)) {}
  void operator()(const std::string& line) {
    std::error_code ec;
    const std::filesystem::path p = platform::FsPath(path_);
    // The size is tested with the new line added: a file of 4194300 bytes and a line of 10 exceed
    // the limit of 4194304, so the file is moved first and the line begins a new one. For a file
    // that does not exist yet, file_size sets ec and returns a huge value, which is why !ec must
    // be tested after the call.
    if (std::filesystem::file_size(p, ec) + line.size() > kServiceLogLimit && !ec) {
      // A rename that fails is ignored; the line is then appended to the old file.
      std::filesystem::rename(p, platform::FsPath(path_ + ".1"), ec);
    }
    (void)platform::AppendFile(path_, line);
  }

 private:
  std::string path_;
};

// Waits until the service runs; its stop on the way is a failed start.
corvane::Status WaitRunning(const std::string& name, const std::string& logPath) {
  const auto deadline = std::chrono::steady_clock::now() + kServiceWait;
  for (;;) {
    Result<platform::ServiceState> state = platform::QueryServiceState(name);
    if (!state) return std::unexpected(state.error());
    if (*state == platform::ServiceState::Running) return {};
    if (*state == platform::ServiceState::Stopped || *state == platform::ServiceState::Absent) {
      return Fail("服务 " + name + " 启动后又停止(详见 " + logPath + ")");
    }
    // Tested only after the state, so a service that reached Running during the last sleep still
    // counts as started, even past the deadline. States other than the three above just lead to
    // another round.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("服务 " + name + " 在 " + flags::FormatDuration(kServiceWait) +
                  " 内未进入运行状态(详见 " + logPath + ")");
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

std::vector<std::string> ServiceCommand(const std::string& agentPath, const Config& cfg,
                                        const Config& defaults) {
  std::vector<std::string> cmd = {agentPath,     "-service", "-server",
                                  cfg.ServerURL, "-data",    AbsolutePath(cfg.DataDir)};
  if (!cfg.ControlUsers.empty()) {
    cmd.insert(cmd.end(), {"-control-users", Joined(cfg.ControlUsers)});
  }
  if (cfg.FrpcPath != defaults.FrpcPath) cmd.insert(cmd.end(), {"-frpc", cfg.FrpcPath});
  if (!cfg.FrpcEnabled) cmd.push_back("-frpc-disabled");
  // The interval is written in the flag's own notation, so 90 s becomes "1m30s".
  if (cfg.HeartbeatInterval != defaults.HeartbeatInterval) {
    cmd.insert(cmd.end(), {"-heartbeat", flags::FormatDuration(cfg.HeartbeatInterval)});
  }
  if (cfg.RdpPort != defaults.RdpPort) {
    cmd.insert(cmd.end(), {"-rdp-port", std::to_string(cfg.RdpPort)});
  }
  if (cfg.AllowInsecureHttp) cmd.push_back("-allow-insecure-http");
  return cmd;
}

Result<std::vector<std::string>> ResolveControlUsers(const std::string& list) {
  std::vector<std::string> sids;
  std::size_t begin = 0;
  // The bound includes list.size(), so an empty list or a trailing comma yields one last empty
  // entry, which is skipped. "a,b" is cut at 0..1 and 2..3; begin then becomes 4, past the size of
  // 3, and the loop ends.
  while (begin <= list.size()) {
    // For the last entry find returns npos, which is clipped to the end of the list.
    std::size_t end = std::min(list.find(',', begin), list.size());
    const std::string entry = Trimmed(std::string_view(list).substr(begin, end - begin));
    begin = end + 1;
    if (entry.empty()) continue;
    // Text in SID form is taken over without a lookup, so a SID the system does not know passes
    // here; only names are checked.
    if (entry.starts_with("S-1-")) {
      sids.push_back(entry);
    } else if (std::optional<std::string> sid = platform::AccountOfName(entry)) {
      sids.push_back(*sid);
    } else {
      // One unknown name refuses the whole list; the SIDs gathered so far are dropped.
      return Fail("-control-users: 系统中没有账户 " + entry);
    }
  }
  return sids;
}

corvane::Status InstallAgentService(const Config& cfg, const Config& defaults) {
  std::optional<std::string> exe = platform::ExecutablePath();
  if (!exe) return Fail("cannot tell the path of the running executable");
  platform::ServiceDefinition definition;
  definition.name = meta::kServiceName;
  definition.displayName = kDisplayName;
  definition.description = kDescription;
  definition.command = ServiceCommand(*exe, cfg, defaults);
  definition.account = meta::kServiceAccount;
  definition.starterSids = cfg.ControlUsers;
  definition.restartDelays.assign(std::begin(kServiceRestartDelays),
                                  std::end(kServiceRestartDelays));
  definition.failureReset = kServiceFailureReset;
  if (corvane::Status st = platform::InstallService(definition, kServiceWait); !st) return st;

  // A data directory an agent run by hand made belongs to that account; the
  // service's own account could not use it.
  const std::string dataDir = AbsolutePath(cfg.DataDir);
  // The handover has to come before the start, or the new process would meet a directory its
  // account cannot use. A directory that does not exist yet needs none.
  if (platform::Exists(dataDir)) {
    if (std::optional<std::string> account = platform::AccountOfName(meta::kServiceAccount)) {
      if (corvane::Status st = platform::HandOverPrivateDir(
              dataDir, *account, {.readerSids = cfg.ControlUsers, .group = {}});
          !st) {
        return Fail(Error::Wrap("数据目录交给服务账户", st.error()));
      }
    } else {
      // An unknown service account does not end the installation: the start is still tried with
      // the directory as it is.
      log::Line("agent: 系统不认识服务账户 " + std::string(meta::kServiceAccount) + ",数据目录 " +
                dataDir + " 保持原样");
    }
  }
  if (corvane::Status st = platform::StartInstalledService(meta::kServiceName); !st) return st;
  return WaitRunning(meta::kServiceName, pathutil::Join(dataDir, kServiceLogName));
}

corvane::Status UninstallAgentService() {
  return platform::RemoveService(meta::kServiceName, kServiceWait);
}

int RunAgentService(const Config& cfg) {
  Result<int> code = platform::RunAsService(
      meta::kServiceName, [&cfg](std::stop_token stop, const std::function<void()>& running) {
        // Set before Agent::New, so that a failed initialisation is logged to the file too.
        log::SetSink(ServiceLog(pathutil::Join(cfg.DataDir, kServiceLogName)));
        auto agent = Agent::New(cfg);
        if (!agent) {
          log::Line("agent 初始化失败: " + agent.error().Text());
          return 1;
        }
        // Called only once the agent has been made: a failed initialisation returns 1 without
        // having announced a running service.
        running();
        if (corvane::Status st = (*agent)->Run(stop); !st) {
          log::Line("agent 退出: " + st.error().Text());
          return 1;
        }
        return 0;
      });
  // An error here comes from RunAsService itself, not from the agent, whose own failures give 1.
  // The file sink may not have been set by then, so the text goes to standard error.
  if (!code) {
    const std::string text = "agent -service: " + code.error().Text() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }
  return *code;
}

}  // namespace corvane::agent
