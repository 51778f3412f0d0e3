#pragma once
// Product constants and the two well-known directories. Every use of the
// version or the User-Agent takes it from here.

#include <string>

namespace corvane::meta {

inline constexpr const char* kVersion = "0.6.0";
inline constexpr const char* kUserAgent = "corvane/0.6.0";
inline constexpr const char* kProduct = "corvane";

// The account the agent runs as when installed as a service: the package's
// system user on Linux, the service's virtual account on Windows.
#ifdef _WIN32
inline constexpr const char* kServiceAccount = "NT SERVICE\\corvane-agent";
#else
inline constexpr const char* kServiceAccount = "corvane";
#endif

// The agent run by the system: its service's name (the systemd unit of the
// Linux package, the Windows service), the group whose members may control
// that agent on Linux, and the data directory the Linux unit gives it (on
// Windows the service keeps the machine-wide one).
inline constexpr const char* kServiceName = "corvane-agent";
inline constexpr const char* kControlGroup = "corvane";
#ifdef _WIN32
inline constexpr const char* kServiceDataDir = "";
#else
inline constexpr const char* kServiceDataDir = "/var/lib/corvane";
#endif

// The machine-wide data directory: $ProgramData/corvane, or the relative
// "data" when ProgramData is unset or empty. Does not create it.
std::string DefaultDataDir();

// The per-user configuration directory of the console: the platform's user
// configuration directory joined with "corvane" (Windows: %AppData%; Linux:
// $XDG_CONFIG_HOME, else ~/.config), or the relative "config". Does not create it.
std::string DefaultConfigDir();

}  // namespace corvane::meta
