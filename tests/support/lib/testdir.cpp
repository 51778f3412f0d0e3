/*
 * Gives tests a clean place to work and undoes what they change. The destructors do the undoing:
 * TempDir makes a randomly named folder and removes its tree, and EnvGuard restores variables from
 * a list of old values. The free functions keep no state between calls.
 */
#include "support/lib/testdir.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/handle_win.hpp"
#else
#include <signal.h>
#endif

#include <fstream>
#include <sstream>
#include <thread>

#include "common/keys/keys.hpp"
#include "platform/files/fs.hpp"
#include "platform/session/env.hpp"

namespace corvane::testing {

TempDir::TempDir() {
  path_ = std::filesystem::temp_directory_path() / ("corvane-test-" + keys::RandomHex(6));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // A program a test ran may hold a file a few moments past its end (on
  // Windows the file then stays listed): give it time.
  (void)platform::RemoveTree(platform::PathText(path_), std::chrono::seconds(10));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string NativeBuildPath(std::string path) {
#ifdef _WIN32
  // Only a path from the root gets the drive: "/a/b" becomes "Z:\a\b", while "a/b" becomes "a\b".
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      platform::SetEnv(it->first, *it->second);
    } else {
      platform::UnsetEnv(it->first);
    }
  }
}

void EnvGuard::Set(const std::string& name, const std::optional<std::string>& value) {
  // The old value is saved before the change, once per call. Two calls for one name save the
  // original and then the first new value, so undoing from the back ends at the original.
  saved_.emplace_back(name, platform::GetEnv(name));
  if (value) {
    platform::SetEnv(name, *value);
  } else {
    platform::UnsetEnv(name);
  }
}

void KillProcessId(int pid) {
  // On POSIX, kill with zero or a negative id addresses whole groups of processes.
  if (pid <= 0) return;
#ifdef _WIN32
  platform::WinHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (h) TerminateProcess(h.get(), 1);
#else
  ::kill(pid, SIGKILL);
#endif
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // The deadline is checked after the condition, so even a zero timeout asks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace corvane::testing
