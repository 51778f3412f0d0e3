#include "console/shell/webview2_loader_win.hpp"

#include <cstdio>
#include <optional>

#include "base/unique_handle.hpp"
#include "platform/winstr.hpp"

namespace corvane::console {
namespace {

constexpr const wchar_t* kClientKey =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kClientStateKey =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kLibraryInFolder = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

// An open registry key; destruction closes it.
struct RegKeyTraits {
  static HKEY Invalid() noexcept { return nullptr; }
  static void Close(HKEY key) noexcept { RegCloseKey(key); }
};
using RegKey = UniqueHandle<RegKeyTraits>;

// A REG_SZ value, or nothing. Per-machine keys of the runtime live in the
// 32-bit view of the registry (WOW6432Node on 64-bit Windows).
std::optional<std::wstring> RegistryText(HKEY root, const wchar_t* key, const wchar_t* value) {
  RegKey h;
  if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, h.put()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  DWORD bytes = 0;
  if (RegQueryValueExW(h.get(), value, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegQueryValueExW(h.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                       &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring WithoutTrailingSlash(std::wstring path) {
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

std::optional<WebView2Runtime> FindIn(HKEY root, const char* scope) {
  std::optional<std::wstring> version = RegistryText(root, kClientKey, L"pv");
  if (!version || version->empty() || *version == L"0.0.0.0") return std::nullopt;
  std::optional<std::wstring> folder = RegistryText(root, kClientStateKey, L"EBWebView");
  if (!folder || folder->empty()) {
    std::optional<std::wstring> location = RegistryText(root, kClientKey, L"location");
    if (!location || location->empty()) return std::nullopt;
    folder = WithoutTrailingSlash(*location) + L"\\" + *version;
  }
  std::wstring library = WithoutTrailingSlash(*folder) + kLibraryInFolder;
  if (!IsFile(library)) return std::nullopt;
  return WebView2Runtime{platform::Narrow(*version), scope, std::move(library)};
}

}  // namespace

std::string HresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

Result<WebView2Runtime> FindWebView2Runtime() {
  if (auto found = FindIn(HKEY_LOCAL_MACHINE, "per machine")) return *found;
  if (auto found = FindIn(HKEY_CURRENT_USER, "per user")) return *found;
  return Fail("the Microsoft Edge WebView2 Runtime is not installed (" +
                  HresultText(kWebView2RuntimeNotFound) + ")",
              ErrorKind::NotFound);
}

Status CreateWebView2Environment(
    const WebView2Runtime& runtime, const std::wstring& userDataFolder,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Stays loaded: the environment and everything made from it live in it.
  HMODULE library = LoadLibraryExW(runtime.library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    const DWORD code = GetLastError();
    return Fail("WebView2 Runtime " + runtime.version + ": cannot load " +
                platform::Narrow(runtime.library) + " (" + HresultText(HRESULT_FROM_WIN32(code)) +
                ": " + platform::WinErrorText(code) + ")");
  }
  auto create = reinterpret_cast<wv2::CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(library, wv2::kCreateEnvironmentExport)));
  if (create == nullptr) {
    return Fail("WebView2 Runtime " + runtime.version + ": " + platform::Narrow(runtime.library) +
                " has no " + wv2::kCreateEnvironmentExport);
  }
  const HRESULT hr = create(true, wv2::kInstalledRuntime, userDataFolder.c_str(), nullptr, handler);
  if (FAILED(hr)) {
    return Fail("WebView2 Runtime " + runtime.version + ": creating the environment failed (" +
                HresultText(hr) + ")");
  }
  return {};
}

}  // namespace corvane::console
