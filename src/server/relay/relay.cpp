/*
 * Runs frps as a child process and replaces it when it ends, until the server stops. Start writes
 * the configuration from FrpsConfig, launches the child and holds the caller until the port
 * answers; only then does a thread take the child over. That thread waits for the child to end,
 * asks partOfTheStop whether the end was expected, and otherwise launches another after a delay.
 * Two stop signals meet here: the thread's own, raised by the destructor, and options_.stopping,
 * which belongs to the server.
 */
#include "server/relay/relay.hpp"

#include "base/log.hpp"
#include "base/pathutil.hpp"
#include "base/stop_wait.hpp"
#include "common/frpcgen/frpcgen.hpp"
#include "platform/files/fs.hpp"
#include "platform/net/tcp.hpp"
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
  // The top-level keys must come before this header, since TOML assigns the keys after a table
  // header to that table.
  out += "[[httpPlugins]]\n";
  out += "name = \"corvane\"\n";
  out += "addr = " + frpcgen::Quote(o.pluginAddr) + "\n";
  // path and ops have to agree with kRelayPluginPath and JudgeRelayOperation, which refuse a
  // request on another path or with another op.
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

// Where this machine reaches frps's port: loopback for a wildcard address.
std::string LocalAddress(const std::string& bindAddr) {
  if (bindAddr.empty() || bindAddr == "0.0.0.0") return "127.0.0.1";
  if (bindAddr == "::" || bindAddr == "[::]") return "::1";
  return bindAddr;
}

// A failed wait or a missing status gives "?"; a status of 1 gives "exit status 1".
std::string ExitText(const Result<std::optional<std::int64_t>>& ended) {
  return ended && *ended ? "exit status " + std::to_string(**ended) : std::string("?");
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
  if (Status listening = s->waitListening(*first); !listening) {
    (void)first->Kill();
    (void)first->Wait();
    return std::unexpected(listening.error());
  }
  s->starts_ = 1;
  // Created last, because the thread reads configPath_ and increments starts_. The raw self
  // pointer stays valid since the destructor joins the thread before the members go.
  s->thread_ = std::jthread([self = s.get(), p = std::move(*first)](std::stop_token stop) mutable {
    self->run(std::move(stop), std::move(p));
  });
  return s;
}

RelaySupervisor::~RelaySupervisor() {
  thread_.request_stop();
  // There is nothing to join when Start failed before creating the thread.
  if (thread_.joinable()) thread_.join();
}

Status RelaySupervisor::waitListening(platform::Process& child) const {
  using Clock = std::chrono::steady_clock;
  const std::string host = LocalAddress(options_.bindAddr);
  const std::string where = options_.bindAddr + ":" + std::to_string(options_.port);
  const Clock::time_point deadline = Clock::now() + options_.listenTimeout;
  // The port is tried first, then the child, then the clock, so the wait can run past
  // listenTimeout by about one round.
  for (;;) {
    if (platform::TcpConnectable(host, static_cast<int>(options_.port),
                                 std::chrono::milliseconds(200))) {
      return {};
    }
    Result<std::optional<std::int64_t>> ended = child.TryWait();
    if (!ended || *ended) {
      return Fail("中继 frps 启动后即退出(" + ExitText(ended) + "),未能监听 " + where + ";原因见 " +
                  pathutil::Join(options_.dataDir, "frps.log"));
    }
    if (Clock::now() >= deadline) {
      return Fail("中继 frps 未能在 " + std::to_string(options_.listenTimeout.count() / 1000) +
                  " 秒内监听 " + where + ";原因见 " + pathutil::Join(options_.dataDir, "frps.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool RelaySupervisor::partOfTheStop(const Result<std::optional<std::int64_t>>& ended) const {
  if (options_.stopping.stop_requested()) return true;
  // Only an end by a stop request waits out the grace time; a crash is reported at once. SleepFor
  // returns false when the stop arrives meanwhile, hence the negation.
  if (!ended || !*ended || !platform::EndedByStopRequest(**ended)) return false;
  return !SleepFor(options_.stopping, options_.stopGrace);
}

void RelaySupervisor::run(std::stop_token stop, platform::Process child) {
  for (;;) {
    Result<std::optional<std::int64_t>> ended = child.WaitUntil(stop);
    // Checked before the result, because after a stop the child may still be running and has to be
    // killed and reaped here.
    if (stop.stop_requested()) {
      (void)child.Kill();
      (void)child.Wait();
      return;
    }
    if (partOfTheStop(ended)) return;
    log::Line("server: 中继 frps 已退出(" + ExitText(ended) + "),稍后重启");
    for (;;) {
      // Only `stop` cuts this delay short; options_.stopping is read after it, so a server stop
      // during the delay still prevents the next launch. A failed launch comes back here and waits
      // again.
      if (!SleepFor(stop, options_.restartDelay) || options_.stopping.stop_requested()) return;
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
