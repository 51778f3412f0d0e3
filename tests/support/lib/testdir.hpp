#pragma once
// A fresh temporary directory for one test, removed with everything in it
// when the object goes away.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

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

// Kills a process by its id at once (for children a test's subject left behind).
void KillProcessId(int pid);

// Polls until the condition holds or the time runs out; the last answer.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
void WriteFile(const std::string& path, const std::string& text);

}  // namespace corvane::testing
