#pragma once
// Running this program as a service that the system's service manager
// started.
//
// Windows: RunAsService connects the process to the service control manager
// (StartServiceCtrlDispatcherW) and runs `body` on the service's thread. The
// manager is told "start pending" at once, "running" when `body` calls
// `running`, "stop pending" when a STOP or SHUTDOWN control arrives — which
// requests stop on the token `body` was given, as the console interrupt does
// for a program run by hand — and "stopped" with `body`'s exit code when
// `body` returns. A non-zero code is reported as a service-specific error, so
// the service's recovery actions apply to it.
//
// Linux: not available; the service manager there runs the program as it is
// run by hand, and its stop signal is the interrupt.

#include <functional>
#include <stop_token>
#include <string>

#include "base/error.hpp"

namespace corvane::platform {

using ServiceBody = std::function<int(std::stop_token stop, const std::function<void()>& running)>;

// `body`'s exit code once the service has stopped. An error of kind NotFound
// when this process was not started by the service manager.
Result<int> RunAsService(const std::string& name, ServiceBody body);

}  // namespace corvane::platform
