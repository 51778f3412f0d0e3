/*
 * Answers without asking a service manager: a query gives Absent, a start fails with kind
 * NotFound.
 */
#include "platform/service_control.hpp"

namespace corvane::platform {

Result<ServiceState> QueryServiceState(const std::string&) { return ServiceState::Absent; }

Status StartInstalledService(const std::string& name) {
  return Fail("no service " + name + " is installed on this system", ErrorKind::NotFound);
}

}  // namespace corvane::platform
