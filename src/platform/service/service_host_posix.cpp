/*
 * Refuses with an error of kind NotFound and never calls the body, so a caller can run the program
 * directly instead.
 */
#include "platform/service/service_host.hpp"

namespace corvane::platform {

Result<int> RunAsService(const std::string& name, ServiceBody) {
  return Fail(Error("running as the service " + name +
                        " is for Windows; on this system the service manager runs the program "
                        "as it is run by hand",
                    ErrorKind::NotFound));
}

}  // namespace corvane::platform
