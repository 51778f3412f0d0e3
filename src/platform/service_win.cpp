#include "platform/service.hpp"

namespace corvane::platform {

// No package installs the agent as a Windows service.
bool ServiceInstalled(const std::string&, const ServiceLookup&) { return false; }

bool ServiceActive(const std::string&, const ServiceLookup&) { return false; }

}  // namespace corvane::platform
