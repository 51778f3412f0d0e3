#pragma once
// Reading values of the Windows registry under HKEY_LOCAL_MACHINE. Keys are
// opened for querying only (KEY_QUERY_VALUE) and closed again at once.
// Linux has no registry: every read gives nothing.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::platform {

// A text value (REG_SZ or REG_EXPAND_SZ, taken as stored, variables not
// expanded), or nothing when the key or value is missing or of another type.
std::optional<std::string> MachineRegistryText(const std::string& keyPath,
                                               const std::string& valueName);

// An integer value (REG_DWORD or REG_QWORD), or nothing when the key or value
// is missing or of another type.
std::optional<std::uint64_t> MachineRegistryInteger(const std::string& keyPath,
                                                    const std::string& valueName);

}  // namespace corvane::platform
