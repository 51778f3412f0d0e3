/*
 * Finds out about systemd services: whether a unit file lies in one of the unit folders, and
 * whether systemctl calls the unit active. The two answers are independent, and both are plain
 * booleans, so a missing systemctl, a failed start or a timeout reads as not active. ServiceLookup
 * can replace the folders and the systemctl path, and it sets the time limit.
 */
#include <unistd.h>

#include <thread>

#include "base/pathutil.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/service.hpp"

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
  if (!lookup.systemctl.empty()) return lookup.systemctl;
  for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

}  // namespace

bool ServiceInstalled(const std::string& name, const ServiceLookup& lookup) {
  const std::vector<std::string>& dirs =
      lookup.unitDirs.empty() ? SystemUnitDirs() : lookup.unitDirs;
  for (const std::string& dir : dirs) {
    if (Exists(pathutil::Join(dir, name + ".service"))) return true;
  }
  return false;
}

bool ServiceActive(const std::string& name, const ServiceLookup& lookup) {
  const std::string systemctl = Systemctl(lookup);
  if (systemctl.empty()) return false;
  Result<Process> p = Process::Start(systemctl, {"is-active", "--quiet", name + ".service"});
  if (!p) return false;
  const auto deadline = std::chrono::steady_clock::now() + lookup.timeout;
  for (;;) {
    Result<std::optional<std::int64_t>> code = p->TryWait();
    if (!code) return false;
    // An empty optional means systemctl is still running; once it has ended, exit code 0 stands
    // for active.
    if (*code) return **code == 0;
    // Past the limit the child is killed and then waited for, since without the wait it would
    // remain as a zombie.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  (void)p->Kill();
  (void)p->Wait();
  return false;
}

}  // namespace corvane::platform
