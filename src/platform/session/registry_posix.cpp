/*
 * Answers both registry queries with nothing, whatever the key and value, so callers need no
 * platform check.
 */
#include "platform/session/registry.hpp"

namespace corvane::platform {

std::optional<std::string> MachineRegistryText(const std::string&, const std::string&) {
  return std::nullopt;
}

std::optional<std::uint64_t> MachineRegistryInteger(const std::string&, const std::string&) {
  return std::nullopt;
}

}  // namespace corvane::platform
