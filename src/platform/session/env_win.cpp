/*
 * Answers environment and identity queries through Win32 calls, converting between UTF-8 and
 * UTF-16 at the edges. The home and configuration directories come from environment variables, and
 * an empty one counts as unset. The system calls differ in whether a returned length includes the
 * terminating NUL, so each query trims its buffer in its own way.
 */
#include <windows.h>
#include <winsock2.h>

#include <vector>

#include "platform/session/env.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The sizing call counts the NUL and the reading call does not: for "abc", n is 4 and got is 3,
  // so the resize drops the spare character.
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(got);
  return Narrow(buf);
}

std::optional<std::string> HomeDir() {
  auto home = GetEnv("USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::optional<std::string> UserConfigDir() {
  auto app = GetEnv("AppData");
  if (!app || app->empty()) return std::nullopt;
  return app;
}

std::optional<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A length equal to the buffer size means the path was cut, so the buffer doubles (260, 520,
    // ...) until the path fits with room to spare.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string ExecutableFileName(std::string_view name) { return std::string(name) + ".exe"; }

std::optional<std::string> HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  // On success n no longer counts the NUL, so all n characters belong to the name.
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n) || n == 0) return std::nullopt;
  return Narrow(std::wstring_view(buf, n));
}

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

std::optional<std::string> UserName() {
  wchar_t buf[257] = {};  // UNLEN + 1
  DWORD n = static_cast<DWORD>(std::size(buf));
  // Here n does count the NUL: "ann" gives 4, and n <= 1 means an empty name.
  if (!GetUserNameW(buf, &n) || n <= 1) return std::nullopt;
  return Narrow(std::wstring_view(buf, n - 1));
}

// Both the Win32 block and the C runtime's copy are updated, so getenv and
// child processes see the same value.
void SetEnv(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str());
  _wputenv_s(Widen(name).c_str(), Widen(value).c_str());
}

void UnsetEnv(const std::string& name) {
  SetEnvironmentVariableW(Widen(name).c_str(), nullptr);
  // The C runtime removes a variable when it is given an empty value.
  _wputenv_s(Widen(name).c_str(), L"");
}

}  // namespace corvane::platform
