/*
 * Both calls fail at once with a message that names the service and points to the system's
 * package; nothing is stopped, changed or waited for.
 */
#include "platform/service/service_install.hpp"

namespace corvane::platform {

Status InstallService(const ServiceDefinition& definition, std::chrono::milliseconds) {
  return Fail("the service " + definition.name +
              " is installed by this system's package, not by the program");
}

Status RemoveService(const std::string& name, std::chrono::milliseconds) {
  return Fail("the service " + name + " is removed with this system's package, not by the program");
}

}  // namespace corvane::platform
