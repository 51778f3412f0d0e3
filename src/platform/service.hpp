#pragma once
// The agent's system service as the Linux package installs it: a systemd
// unit of the system instance. The console asks whether it is installed (then
// the system runs the agent and the console never starts one of its own) and,
// when the agent cannot be reached, whether it runs.
//
// Windows: the agent has no service there; it is never installed, and a
// console starts its agent itself as before.

#include <chrono>
#include <string>
#include <vector>

namespace corvane::platform {

struct ServiceLookup {
  // Where unit files are looked for; empty: the system instance's unit
  // directories (/etc, /run, /usr/local/lib, /lib, /usr/lib under systemd).
  std::vector<std::string> unitDirs;
  // The systemctl program; empty: /usr/bin/systemctl or /bin/systemctl.
  std::string systemctl;
  // How long systemctl may take before the answer is "not active".
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

// Whether the unit file "<name>.service" is in one of the unit directories.
bool ServiceInstalled(const std::string& name, const ServiceLookup& lookup = {});

// Whether `systemctl is-active --quiet <name>.service` says it runs. False
// where systemctl is missing, fails, or systemd does not run the machine.
bool ServiceActive(const std::string& name, const ServiceLookup& lookup = {});

}  // namespace corvane::platform
