#pragma once
// What a second launch of the console hands to the running one: the name of
// the running instance's channel, the sealed message, and the build's key.
// Plain pieces, the same on every platform; the channel itself belongs to the
// window shell.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::console {

inline constexpr std::string_view kConsoleUniqueId = "com.quillfen.corvane.console";

// The channel's name for one user and one configuration directory:
// "<unique id>.<user id>.<8 hex digits hashing the directory>". Two users, or
// two runs with different configuration directories, never meet; two launches
// of one user's console always do.
std::string ConsoleInstanceName(std::string_view uniqueId, std::uint32_t userId,
                                std::string_view configDir);

// FNV-1a (32 bits) of the text as 8 lower-case hex digits.
std::string ShortHash(std::string_view text);

// The single-instance key of a build: exactly 32 printable ASCII characters.
Status CheckInstanceKey(std::string_view key);
// This build's key (the CORVANE_INSTANCE_KEY build setting; generated source).
std::string_view BuildInstanceKey();

// A second launch's command-line arguments and working directory. The running
// console uses none of it; it only proves the message came from this build.
struct LaunchMessage {
  std::vector<std::string> args;
  std::string workingDir;

  bool operator==(const LaunchMessage&) const = default;
};

// {"args":[...],"cwd":"..."}, sealed under the key for this purpose only.
Result<std::string> SealLaunch(std::string_view key, const LaunchMessage& message);
// Fails for anything not sealed by SealLaunch under the same key, and for a
// message whose content is not of the form above.
Result<LaunchMessage> UnsealLaunch(std::string_view key, std::string_view sealed);

}  // namespace corvane::console
