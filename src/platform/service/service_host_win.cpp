#include <windows.h>
// winsvc.h after windows.h; WIN32_LEAN_AND_MEAN leaves it out.
#include <winsvc.h>

#include <mutex>

#include "platform/service/service_host.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
namespace {

constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
// A start takes the single-instance lock and reads the identity; a stop waits
// for a heartbeat in flight (at most 15 s) and ends frpc.
constexpr DWORD kWaitHintMs = 30000;

// The one service of this process, shared with the manager's callbacks.
struct Service {
  std::wstring name;
  ServiceBody body;
  std::stop_source stop;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;  // guards status; SetServiceStatus is called under it
  SERVICE_STATUS status{};
  int exitCode = 0;
};

Service* gService = nullptr;

void Report(Service& s, DWORD state, int exitCode = 0) {
  std::lock_guard lock(s.mu);
  // A stop that arrived during the start is not overtaken by "running".
  if (state == SERVICE_RUNNING && s.status.dwCurrentState == SERVICE_STOP_PENDING) return;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = state;
  s.status.dwControlsAccepted =
      state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING ? 0 : kAccepted;
  s.status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.status.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  s.status.dwCheckPoint = pending ? s.status.dwCheckPoint + 1 : 0;
  s.status.dwWaitHint = pending ? kWaitHintMs : 0;
  SetServiceStatus(s.handle, &s.status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void* context) {
  Service& s = *static_cast<Service*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(s, SERVICE_STOP_PENDING);
      s.stop.request_stop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  Service& s = *gService;
  s.handle = RegisterServiceCtrlHandlerExW(s.name.c_str(), OnControl, &s);
  if (s.handle == nullptr) {
    s.exitCode = 1;
    return;
  }
  Report(s, SERVICE_START_PENDING);
  s.exitCode = s.body(s.stop.get_token(), [&s] { Report(s, SERVICE_RUNNING); });
  Report(s, SERVICE_STOPPED, s.exitCode);
}

}  // namespace

Result<int> RunAsService(const std::string& name, ServiceBody body) {
  Service s;
  s.name = Widen(name);
  s.body = std::move(body);
  gService = &s;
  std::wstring tableName = s.name;
  SERVICE_TABLE_ENTRYW table[] = {{tableName.data(), ServiceMain}, {nullptr, nullptr}};
  const BOOL ran = StartServiceCtrlDispatcherW(table);
  const DWORD err = ran ? NO_ERROR : GetLastError();
  gService = nullptr;
  if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    return Fail(Error("not started by the service control manager", ErrorKind::NotFound));
  }
  if (err != NO_ERROR) return Fail("service dispatcher: " + WinErrorText(err));
  return s.exitCode;
}

}  // namespace corvane::platform
