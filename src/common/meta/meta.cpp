/*
 * Builds the default directories from the platform's base paths, falling back to a relative name
 * when the platform gives none.
 */
#include "common/meta/meta.hpp"

#include "base/pathutil.hpp"
#include "platform/session/env.hpp"

namespace corvane::meta {

std::string DefaultDataDir() {
  auto pd = platform::GetEnv("ProgramData");
  if (!pd || pd->empty()) return "data";
  return pathutil::Join(*pd, kProduct);
}

std::string DefaultConfigDir() {
  auto dir = platform::UserConfigDir();
  if (!dir) return "config";
  return pathutil::Join(*dir, kProduct);
}

}  // namespace corvane::meta
