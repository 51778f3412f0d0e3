#include "platform/service/service_notify.hpp"

namespace corvane::platform {

// The service control manager learns the state from the service's own
// reports (service_host.hpp).
Status NotifyServiceManager(ServicePhase, std::string_view) { return {}; }
Status NotifyServiceStatus(std::string_view) { return {}; }

}  // namespace corvane::platform
