#include "common/meta/meta.hpp"

#include "common/pathutil/pathutil.hpp"
#include "platform/env.hpp"

namespace corvane::meta {
namespace {

// The platform's per-user configuration directory, or nothing.
std::optional<std::string> UserConfigDir() {
#ifdef _WIN32
  auto app = platform::GetEnv("AppData");
  if (!app || app->empty()) return std::nullopt;
  return app;
#else
  auto xdg = platform::GetEnv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) return xdg;
  auto home = platform::HomeDir();
  if (!home) return std::nullopt;
  return pathutil::Join(*home, ".config");
#endif
}

}  // namespace

std::string DefaultDataDir() {
  auto pd = platform::GetEnv("ProgramData");
  if (!pd || pd->empty()) return "data";
  return pathutil::Join(*pd, kProduct);
}

std::string DefaultConfigDir() {
  auto dir = UserConfigDir();
  if (!dir) return "config";
  return pathutil::Join(*dir, kProduct);
}

}  // namespace corvane::meta
