#include "server/relay/relay.hpp"

#include "base/log.hpp"
#include "base/pathutil.hpp"
#include "base/stop_wait.hpp"
#include "common/frpcgen/frpcgen.hpp"
#include "platform/files/fs.hpp"
#include "platform/process/process.hpp"
#include "platform/session/env.hpp"

namespace corvane::server {

std::string FrpsConfig(const RelayOptions& o) {
  const std::string log = pathutil::Join(o.dataDir, "frps.log");
  std::string out;
  out += "bindAddr = " + frpcgen::Quote(o.bindAddr) + "\n";
  out += "bindPort = " + std::to_string(o.port) + "\n";
  out += "auth.method = \"token\"\n";
  out += "auth.token = " + frpcgen::Quote(o.token) + "\n";
  // A refused client learns that it was refused, not why.
  out += "detailedErrorsToClient = false\n";
  out += "log.to = " + frpcgen::Quote(log) + "\n";
  out += "log.level = \"info\"\n";
  out += "log.maxDays = 3\n\n";
  out += "[[httpPlugins]]\n";
  out += "name = \"corvane\"\n";
  out += "addr = " + frpcgen::Quote(o.pluginAddr) + "\n";
  out += "path = \"/frps-plugin\"\n";
  out += "ops = [\"Login\", \"NewProxy\", \"NewUserConn\"]\n";
  return out;
}

namespace {

// frps killed with the server, however the server ends.
Result<platform::Process> StartFrps(const std::string& path, const std::string& config) {
  platform::ProcessOptions options;
  options.dieWithOwner = true;
  return platform::Process::Start(path, {"-c", config}, options);
}

}  // namespace

std::string FindFrps() {
  std::optional<std::string> beside = platform::BesideExecutable("frps");
  if (beside && platform::Exists(*beside)) return *beside;
  if (Result<std::string> found = platform::LookPath("frps", {.absoluteOnly = true})) return *found;
  return beside ? *beside : "frps";
}

Result<std::unique_ptr<RelaySupervisor>> RelaySupervisor::Start(RelayOptions options) {
  std::unique_ptr<RelaySupervisor> s(new RelaySupervisor(std::move(options)));
  s->configPath_ = pathutil::Join(s->options_.dataDir, "frps.toml");
  if (Status st = platform::WriteFileAtomic(s->configPath_, FrpsConfig(s->options_)); !st) {
    return Fail(Error::Wrap("写入 frps 配置失败", st.error()));
  }
  // The first start is tried here, so a missing or broken frps is an error
  // of the server's start rather than a line in its log every second.
  Result<platform::Process> first = StartFrps(s->options_.frpsPath, s->configPath_);
  if (!first)
    return Fail(Error::Wrap("启动中继 frps(" + s->options_.frpsPath + ")失败", first.error()));
  s->starts_ = 1;
  s->thread_ = std::jthread([self = s.get(), p = std::move(*first)](std::stop_token stop) mutable {
    self->run(std::move(stop), std::move(p));
  });
  return s;
}

RelaySupervisor::~RelaySupervisor() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void RelaySupervisor::run(std::stop_token stop, platform::Process child) {
  for (;;) {
    Result<std::optional<std::int64_t>> ended = child.WaitUntil(stop);
    if (stop.stop_requested()) {
      (void)child.Kill();
      (void)child.Wait();
      return;
    }
    log::Line("server: 中继 frps 已退出(" +
              (ended && *ended ? "exit status " + std::to_string(**ended) : std::string("?")) +
              "),稍后重启");
    for (;;) {
      if (!SleepFor(stop, options_.restartDelay)) return;
      Result<platform::Process> next = StartFrps(options_.frpsPath, configPath_);
      if (next) {
        ++starts_;
        child = std::move(*next);
        break;
      }
      log::Line("server: 启动中继 frps 失败: " + next.error().Text());
    }
  }
}

}  // namespace corvane::server
