/*
 * Reads a service's state from the Windows service control manager and asks it to start one. Both
 * calls open the manager, then the service, each handle with just the one right the call needs,
 * and keep nothing between calls. A missing service is told apart from other failures: the state
 * Absent for the query, an error of kind NotFound for the start.
 */
#include <windows.h>

#include "platform/handle_win.hpp"
#include "platform/service/service_control.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {

Result<ServiceState> QueryServiceState(const std::string& name, const ServiceLookup&) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Fail("service manager: " + WinErrorText(GetLastError()));
  ServiceHandle service(OpenServiceW(manager.get(), Widen(name).c_str(), SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD err = GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) return ServiceState::Absent;
    return Fail("service " + name + ": " + WinErrorText(err));
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status)) {
    return Fail("service " + name + ": " + WinErrorText(GetLastError()));
  }
  switch (status.dwCurrentState) {
    case SERVICE_STOPPED:
      return ServiceState::Stopped;
    case SERVICE_START_PENDING:
      return ServiceState::StartPending;
    case SERVICE_RUNNING:
      return ServiceState::Running;
    case SERVICE_STOP_PENDING:
      return ServiceState::StopPending;
    // Paused, pause pending and continue pending all land here.
    default:
      return ServiceState::Paused;
  }
}

Status StartInstalledService(const std::string& name, const ServiceLookup&) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Fail("service manager: " + WinErrorText(GetLastError()));
  ServiceHandle service(OpenServiceW(manager.get(), Widen(name).c_str(), SERVICE_START));
  if (!service) {
    const DWORD err = GetLastError();
    return Fail(
        Error("service " + name + ": " + WinErrorText(err),
              err == ERROR_SERVICE_DOES_NOT_EXIST ? ErrorKind::NotFound : ErrorKind::Generic));
  }
  if (!StartServiceW(service.get(), 0, nullptr)) {
    const DWORD err = GetLastError();
    // The service was started before this call, which leaves the caller with what it asked for.
    if (err == ERROR_SERVICE_ALREADY_RUNNING) return {};
    return Fail("starting service " + name + ": " + WinErrorText(err));
  }
  // The manager has accepted the start; the service may still be start pending.
  return {};
}

}  // namespace corvane::platform
