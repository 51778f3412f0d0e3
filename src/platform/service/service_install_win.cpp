/*
 * Creates, reconfigures and removes a service through the Windows service control manager.
 * InstallService and RemoveService open the manager and the service, and stop an existing one with
 * StopAndWait before they change or delete it. InstallService takes one of two paths, change or
 * create, that meet in Configure, which sets the description, recovery actions, privileges and
 * access list. The first error that isn't tolerated ends the work, and nothing is rolled back.
 */
#include <windows.h>
// The rest need windows.h first.
#include <sddl.h>
#include <winsvc.h>

#include <thread>

#include "platform/files/security_win.hpp"
#include "platform/handle_win.hpp"
#include "platform/service/service_install.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
namespace {

// A stop is noticed up to about this much late, and a wait can run over by as much: with 500 ms
// the checks fall near 0, 200, 400 and 600, and the last one gives up.
constexpr std::chrono::milliseconds kPoll{200};
// Passing through folders, and named objects in the global namespace (the
// single-instance lock): names, each ended by a zero, then one more zero (the
// literal's own).
constexpr wchar_t kServicePrivileges[] = L"SeChangeNotifyPrivilege\0SeCreateGlobalPrivilege\0";

Error ServiceError(const std::string& what, const std::string& name, DWORD code) {
  return Error(what + " " + name + ": " + WinErrorText(code));
}

// Asks a running service to stop and waits until it has, or the time is up.
Status StopAndWait(SC_HANDLE service, const std::string& name, std::chrono::milliseconds wait) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) {
    return Fail(ServiceError("service", name, GetLastError()));
  }
  if (status.dwCurrentState == SERVICE_STOPPED) return {};
  // A service already stopping gets no second stop, only the wait.
  if (status.dwCurrentState != SERVICE_STOP_PENDING &&
      !ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    const DWORD err = GetLastError();
    // The service ended between the query and the control; the first query of the loop sees it
    // stopped.
    if (err != ERROR_SERVICE_NOT_ACTIVE) return Fail(ServiceError("stopping", name, err));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!QueryServiceStatus(service, &status)) {
      return Fail(ServiceError("service", name, GetLastError()));
    }
    // The state is looked at before the clock, so even a wait of zero gets one check, and a stop
    // just at the deadline still counts.
    if (status.dwCurrentState == SERVICE_STOPPED) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("service " + name + " did not stop within " +
                  std::to_string(wait.count() / 1000) + " s");
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// `Info` must be the structure that `level` stands for: the system call takes an untyped pointer,
// so the compiler can't catch a mismatch.
template <class Info>
Status Config2(SC_HANDLE service, const std::string& name, DWORD level, Info& info,
               const char* what) {
  if (!ChangeServiceConfig2W(service, level, &info)) {
    return Fail(ServiceError(std::string("setting the ") + what + " of", name, GetLastError()));
  }
  return {};
}

// A refinement that a system without it (wine) does without: an unknown
// level is no failure, anything else is.
template <class Info>
Status Refinement(SC_HANDLE service, const std::string& name, DWORD level, Info& info,
                  const char* what) {
  if (!ChangeServiceConfig2W(service, level, &info) && GetLastError() != ERROR_INVALID_LEVEL) {
    return Fail(ServiceError(std::string("setting the ") + what + " of", name, GetLastError()));
  }
  return {};
}

// Serves a new and an existing service alike. A failure leaves the earlier steps in place, and a
// service just created stays installed; a second InstallService finds it and goes through the
// settings again.
Status Configure(SC_HANDLE service, const ServiceDefinition& definition) {
  std::wstring description = Widen(definition.description);
  SERVICE_DESCRIPTIONW text{description.data()};
  if (Status st =
          Config2(service, definition.name, SERVICE_CONFIG_DESCRIPTION, text, "description");
      !st) {
    return st;
  }

  std::vector<SC_ACTION> actions;
  for (std::chrono::seconds delay : definition.restartDelays) {
    // The manager wants these delays in milliseconds but the reset period below in seconds: 60 s
    // becomes 60000, while a `failureReset` of 86400 s goes in as it is.
    actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(delay.count() * 1000)});
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = static_cast<DWORD>(definition.failureReset.count());
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.empty() ? nullptr : actions.data();
  if (Status st = Config2(service, definition.name, SERVICE_CONFIG_FAILURE_ACTIONS, failure,
                          "recovery actions");
      !st) {
    return st;
  }
  // A stop reported with an error counts as a failure too, not only a crash.
  SERVICE_FAILURE_ACTIONS_FLAG onErrors{TRUE};
  if (Status st = Refinement(service, definition.name, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                             onErrors, "recovery on errors");
      !st) {
    return st;
  }
  // The process keeps only the privileges named; every other one of its
  // account is taken from it.
  std::wstring privileges(kServicePrivileges, std::size(kServicePrivileges));
  // `privileges` was built with its length because a pointer alone would end at the first zero and
  // lose the second name.
  SERVICE_REQUIRED_PRIVILEGES_INFOW kept{privileges.data()};
  if (Status st = Refinement(service, definition.name, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO,
                             kept, "privileges");
      !st) {
    return st;
  }

  Result<std::unique_ptr<SecurityAttributes>> access =
      SecurityAttributes::FromSddl(ServiceSddl(definition.starterSids));
  if (!access) return std::unexpected(access.error());
  // Replaces the access list only, not the owner. The handle needs WRITE_DAC for this, which
  // SERVICE_ALL_ACCESS includes.
  if (!SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION,
                                (*access)->Get()->lpSecurityDescriptor)) {
    return Fail(ServiceError("setting the access list of", definition.name, GetLastError()));
  }
  return {};
}

}  // namespace

Status InstallService(const ServiceDefinition& definition, std::chrono::milliseconds stopWait) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return Fail("service manager: " + WinErrorText(GetLastError()));
  const std::wstring name = Widen(definition.name);
  const std::wstring display = Widen(definition.displayName);
  const std::wstring command = Widen(ServiceCommandLine(definition.command));
  const std::wstring account = Widen(definition.account);
  // Null means LocalSystem to CreateServiceW, but to ChangeServiceConfigW it means keeping the
  // present account.
  const wchar_t* accountOrNone = account.empty() ? nullptr : account.c_str();

  ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (service) {
    // A changed command line takes effect only at the next start, so the old program has to end
    // first; if it doesn't, the configuration is left alone.
    if (Status stopped = StopAndWait(service.get(), definition.name, stopWait); !stopped)
      return stopped;
    // Null leaves a setting as it is here, while the empty string for the dependencies clears
    // them.
    if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, L"",
                              accountOrNone, L"", display.c_str())) {
      return Fail(ServiceError("changing service", definition.name, GetLastError()));
    }
  } else {
    const DWORD err = GetLastError();
    // Another error, such as denied access, doesn't show that the service is missing, so nothing
    // is created.
    if (err != ERROR_SERVICE_DOES_NOT_EXIST)
      return Fail(ServiceError("service", definition.name, err));
    service.reset(CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                 accountOrNone, nullptr));
    if (!service) return Fail(ServiceError("creating service", definition.name, GetLastError()));
  }
  return Configure(service.get(), definition);
}

Status RemoveService(const std::string& name, std::chrono::milliseconds stopWait) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Fail("service manager: " + WinErrorText(GetLastError()));
  ServiceHandle service(OpenServiceW(manager.get(), Widen(name).c_str(),
                                     SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const DWORD err = GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) return {};
    return Fail(ServiceError("service", name, err));
  }
  if (Status stopped = StopAndWait(service.get(), name, stopWait); !stopped) return stopped;
  if (!DeleteService(service.get())) {
    const DWORD err = GetLastError();
    // An earlier delete is already pending and completes once the service has stopped and its open
    // handles are closed, so there is nothing left to ask for.
    if (err != ERROR_SERVICE_MARKED_FOR_DELETE) return Fail(ServiceError("deleting", name, err));
  }
  return {};
}

}  // namespace corvane::platform
