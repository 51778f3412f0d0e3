#pragma once
// A service of the system's service manager as a program that uses it sees
// it: is it installed, does it run, and asking the manager to start it. The
// console asks this about the agent's service on both systems.
//
// Windows: the service control manager, reached with the rights every
// signed-in account has (connect, query status) and, to start a service, the
// start right that the service's own access list must grant.
//
// Linux: a systemd unit of the system instance, as the Debian package
// installs it. Installed means its unit file is in one of the unit
// directories; it runs when `systemctl is-active` says so; starting asks
// systemctl without a password prompt (root, or what polkit allows).

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane::platform {

enum class ServiceState {
  Absent,  // not installed
  Stopped,
  StartPending,
  Running,
  StopPending,
  Paused,  // paused, or on its way into or out of that
};

// Where systemd's pieces are; tests point these elsewhere. Windows ignores it.
struct ServiceLookup {
  // Where unit files are looked for; empty: the system instance's unit
  // directories (/etc, /run, /usr/local/lib, /lib, /usr/lib under systemd).
  std::vector<std::string> unitDirs;
  // The systemctl program; empty: /usr/bin/systemctl or /bin/systemctl.
  std::string systemctl;
  // How long systemctl may take before the answer is "not running".
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

// The state of the installed service `name`; Absent when there is none. On
// Linux an installed unit is Running or Stopped (also where systemctl is
// missing, fails or systemd does not run the machine). An error when the
// Windows manager cannot be asked or refuses this account.
Result<ServiceState> QueryServiceState(const std::string& name, const ServiceLookup& lookup = {});

// Asks the manager to start the service and returns without waiting for it.
// A service that runs already is no error.
Status StartInstalledService(const std::string& name, const ServiceLookup& lookup = {});

}  // namespace corvane::platform
