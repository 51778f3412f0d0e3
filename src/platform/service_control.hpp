#pragma once
// A service of the system's service manager as a program that uses it sees
// it: is it installed, in which state, and asking the manager to start it.
//
// Windows: the service control manager, reached with the rights every
// signed-in account has (connect, query status) and, to start a service, the
// start right that the service's own access list must grant. Linux: no
// service is known here; every query answers Absent.

#include <string>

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

// The state of the installed service `name`; Absent when there is none. An
// error when the manager cannot be asked or refuses this account.
Result<ServiceState> QueryServiceState(const std::string& name);

// Asks the manager to start the service and returns without waiting for it.
// A service that runs already is no error.
Status StartInstalledService(const std::string& name);

}  // namespace corvane::platform
