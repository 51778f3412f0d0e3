#pragma once
// Registering a stand-in WebView2 Runtime the way the runtime's installer
// registers itself with EdgeUpdate, and removing the registration again
// (Windows tests only).

#ifdef _WIN32
#include <windows.h>

#include <string>

#include "platform/handle_win.hpp"

namespace corvane::testing {

inline constexpr const wchar_t* kWebView2Clients =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const wchar_t* kWebView2ClientState =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A text value under `root`; per-machine keys in the 32-bit registry view, as
// the runtime keeps them. False when the key cannot be written.
inline bool SetWebView2Value(HKEY root, const wchar_t* key, const wchar_t* name,
                             const std::wstring& value) {
  platform::RegKey h;
  if (RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, h.put(),
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return RegSetValueExW(h.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Per machine and per user.
inline void UnregisterWebView2() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (const wchar_t* key : {kWebView2Clients, kWebView2ClientState}) {
      RegDeleteKeyExW(root, key, KEY_WOW64_32KEY, 0);
    }
  }
}

}  // namespace corvane::testing
#endif
