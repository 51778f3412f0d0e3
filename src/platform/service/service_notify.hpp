#pragma once
// Telling the service manager how the program is doing, as a unit of
// Type=notify expects: systemd's notification protocol, one datagram of
// "KEY=VALUE" lines to the socket that NOTIFY_SOCKET names (a path, or with a
// leading "@" a name in the abstract namespace). Where the variable is unset
// (run by hand, by another manager) and on Windows nothing is sent.
//
// The variable stays set for the process's later notices; children never
// inherit it (platform::Process leaves it out of their environment), so a
// child cannot speak for its parent.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::platform {

enum class ServicePhase {
  Ready,      // READY=1: started, or done reloading
  Reloading,  // RELOADING=1: reading its configuration again
  Stopping,   // STOPPING=1: on its way out
};

// Sends the phase and, unless `status` is empty, a line for people
// (STATUS=, what `systemctl status` shows). No error where nothing listens.
Status NotifyServiceManager(ServicePhase phase, std::string_view status = {});

// Sends only a new line for people; the phase stays.
Status NotifyServiceStatus(std::string_view status);

// The datagram for the phase (none: the status alone) and status: one line
// per assignment, the status made one short line.
std::string ServiceNotice(std::optional<ServicePhase> phase, std::string_view status);

}  // namespace corvane::platform
