#pragma once
// Process environment and identity, as UTF-8 text.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> GetEnv(const std::string& name);

// The home directory of the current user, or nothing (Linux: HOME).
std::optional<std::string> HomeDir();

// The platform's per-user configuration directory (Windows: %AppData%;
// Linux: $XDG_CONFIG_HOME, else ~/.config), or nothing.
std::optional<std::string> UserConfigDir();

// The path of the running executable, or nothing when it cannot be told.
std::optional<std::string> ExecutablePath();

// A program's file name on this OS: "name.exe" on Windows, "name" on Linux.
std::string ExecutableFileName(std::string_view name);

// The path of the program `name` (see ExecutableFileName) in the folder of the
// running executable, or nothing when that folder cannot be told.
std::optional<std::string> BesideExecutable(std::string_view name);

// The machine's host name, or nothing.
std::optional<std::string> HostName();

int ProcessId();

// The name of the account this process runs as, or nothing when the system
// has none for it.
std::optional<std::string> UserName();

// Sets or removes a variable of this process (tests and child set-up).
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

}  // namespace corvane::platform
