#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <string>

#include "platform/session/browser_open.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {

Result<BrowserLaunch> OpenInBrowser(const std::string& url) {
  const std::wstring wide = Widen(url);
  HINSTANCE r = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // Values above 32 mean success; smaller ones are ShellExecute's own codes.
  const auto code = reinterpret_cast<INT_PTR>(r);
  if (code <= 32) return Fail("ShellExecuteW failed with code " + std::to_string(code));
  return BrowserLaunch{};
}

}  // namespace corvane::platform
