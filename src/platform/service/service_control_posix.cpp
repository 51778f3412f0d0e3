/*
 * Answers questions about a systemd unit from two sources: the unit file on disk says whether it
 * is installed, and systemctl's exit code says whether it runs or could be started. Both public
 * functions check the file first, so systemctl is never run for an absent unit. RunSystemctl
 * bounds each run by the lookup's time-out, which keeps a hanging systemctl from blocking the
 * caller for good.
 */
#include <unistd.h>

#include <thread>

#include "base/pathutil.hpp"
#include "platform/files/fs.hpp"
#include "platform/process/process.hpp"
#include "platform/service/service_control.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string>& SystemUnitDirs() {
  static const std::vector<std::string> dirs = {"/etc/systemd/system", "/run/systemd/system",
                                                "/usr/local/lib/systemd/system",
                                                "/lib/systemd/system", "/usr/lib/systemd/system"};
  return dirs;
}

std::string Systemctl(const ServiceLookup& lookup) {
  // A path given by the caller is used unchecked; if it cannot be run, that shows when the process
  // is started.
  if (!lookup.systemctl.empty()) return lookup.systemctl;
  for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

bool UnitInstalled(const std::string& name, const ServiceLookup& lookup) {
  const std::vector<std::string>& dirs =
      lookup.unitDirs.empty() ? SystemUnitDirs() : lookup.unitDirs;
  for (const std::string& dir : dirs) {
    // The full file name must match: for "a", neither "a" nor "a-b.service" counts.
    if (Exists(pathutil::Join(dir, name + ".service"))) return true;
  }
  return false;
}

// systemctl's exit code, or an error when it cannot be run or outlasts the
// lookup's time-out (it is killed then).
Result<std::int64_t> RunSystemctl(const ServiceLookup& lookup, std::vector<std::string> args) {
  const std::string systemctl = Systemctl(lookup);
  if (systemctl.empty()) return Fail("systemctl not found", ErrorKind::NotFound);
  Result<Process> p = Process::Start(systemctl, args);
  if (!p) return std::unexpected(p.error());
  // The steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + lookup.timeout;
  for (;;) {
    // The process is asked before the deadline is checked, so even a zero time-out gets one look
    // at the exit code.
    Result<std::optional<std::int64_t>> code = p->TryWait();
    if (!code) return std::unexpected(code.error());
    if (*code) return **code;
    // Leaving the loop leads to Kill and then Wait, which collects the killed child so that it
    // does not linger as a zombie.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  (void)p->Kill();
  (void)p->Wait();
  return Fail("systemctl did not answer in time", ErrorKind::Timeout);
}

}  // namespace

Result<ServiceState> QueryServiceState(const std::string& name, const ServiceLookup& lookup) {
  if (!UnitInstalled(name, lookup)) return ServiceState::Absent;
  Result<std::int64_t> code = RunSystemctl(lookup, {"is-active", "--quiet", name + ".service"});
  // A failed run, a time-out and a non-zero exit all read as Stopped; the reason is not passed on.
  return code && *code == 0 ? ServiceState::Running : ServiceState::Stopped;
}

Status StartInstalledService(const std::string& name, const ServiceLookup& lookup) {
  if (!UnitInstalled(name, lookup)) {
    return Fail("no service " + name + " is installed on this system", ErrorKind::NotFound);
  }
  Result<std::int64_t> code =
      RunSystemctl(lookup, {"start", "--no-block", "--no-ask-password", name + ".service"});
  if (!code) return Fail(Error::Wrap("starting service " + name, code.error()));
  if (*code != 0) {
    return Fail("starting service " + name + ": systemctl exit status " + std::to_string(*code));
  }
  return {};
}

}  // namespace corvane::platform
