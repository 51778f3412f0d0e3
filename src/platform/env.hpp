#pragma once
// Process environment and identity, as UTF-8 text.

#include <optional>
#include <string>

namespace corvane::platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> GetEnv(const std::string& name);

// The home directory of the current user, or nothing (Linux: HOME).
std::optional<std::string> HomeDir();

// The path of the running executable, or nothing when it cannot be told.
std::optional<std::string> ExecutablePath();

// The machine's host name, or nothing.
std::optional<std::string> HostName();

int ProcessId();

// Sets or removes a variable of this process (tests and child set-up).
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

}  // namespace corvane::platform
