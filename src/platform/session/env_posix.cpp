/*
 * Answers environment and identity queries through libc calls, turning a failed lookup into an
 * empty optional. The configuration directory falls back to the home directory, and both treat an
 * empty variable as unset, whereas the plain lookup returns it as an empty string.
 */
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/pathutil.hpp"
#include "platform/session/env.hpp"

namespace corvane::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> HomeDir() {
  auto home = GetEnv("HOME");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::optional<std::string> UserConfigDir() {
  auto xdg = GetEnv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) return xdg;
  auto home = HomeDir();
  if (!home) return std::nullopt;
  return pathutil::Join(*home, ".config");
}

std::optional<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink does not report truncation: a result that fills the buffer may be cut short, so it
  // counts as failure.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableFileName(std::string_view name) { return std::string(name) + ""; }

std::optional<std::string> HostName() {
  char buf[256] = {};
  // The last byte is withheld from the call and stays zero, so the text is terminated even when
  // the name fills the rest.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

int ProcessId() { return static_cast<int>(getpid()); }

std::optional<std::string> UserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // pw_name points into buf, so it is copied before buf goes away.
  return std::string(found->pw_name);
}

void SetEnv(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }

}  // namespace corvane::platform
