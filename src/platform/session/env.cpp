/*
 * Builds a sibling program's path from the running executable's folder, without checking that the
 * file exists.
 */
#include "platform/session/env.hpp"

#include "base/pathutil.hpp"

namespace corvane::platform {

std::optional<std::string> BesideExecutable(std::string_view name) {
  std::optional<std::string> exe = ExecutablePath();
  if (!exe) return std::nullopt;
  return pathutil::Join(pathutil::Dir(*exe), ExecutableFileName(name));
}

}  // namespace corvane::platform
