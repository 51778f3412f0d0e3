#pragma once
// A fresh temporary directory for one test, removed with everything in it
// when the object goes away.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path);

// A path the build system wrote (a host path) as this program sees it: under
// wine the host's root directory is drive Z:.
std::string NativeBuildPath(std::string path);

// Environment variables of this process changed for one test and put back,
// last change first, when the guard goes away.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const std::string& name, const std::string& value) { Set(name, value); }
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Nothing unsets the variable.
  void Set(const std::string& name, const std::optional<std::string>& value);
  void Unset(const std::string& name) { Set(name, std::nullopt); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Kills a process by its id at once (for children a test's subject left behind).
void KillProcessId(int pid);

// Polls until the condition holds or the time runs out; the last answer.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
void WriteFile(const std::string& path, const std::string& text);

}  // namespace corvane::testing
