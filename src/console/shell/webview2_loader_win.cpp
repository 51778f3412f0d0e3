/*
 * Locates an installed WebView2 Runtime through the registry and starts an environment from its
 * library. The lookup reads each registry root in turn, builds a library path, checks that the
 * file exists and compares the version with the minimum. Its result is what the creation step
 * takes: that step loads the library, finds the exported function and calls it with a wrapper
 * around the caller's handler. The wrapper sits between the runtime and the caller, so a delivered
 * environment is checked before the caller sees it. Problems found before that callback come back
 * as error values with readable text.
 */
#include "console/shell/webview2_loader_win.hpp"

#include <cstdio>
#include <optional>

#include "base/unique_handle.hpp"
#include "console/shell/webview2_version.hpp"
#include "platform/winstr.hpp"

namespace corvane::console {
namespace {

constexpr const wchar_t* kClientKey =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kClientStateKey =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Only the x64 library is looked for, so the process loading it must be x64 too.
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
  // Passing no buffer asks for the type and the size in bytes only. A value of another type,
  // REG_EXPAND_SZ included, is treated like a missing one.
  if (RegQueryValueExW(h.get(), value, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  // The registry may hold a string without its terminating null, so one spare zeroed character is
  // added. A three-character value stored with its null takes 8 bytes and gets a buffer of 5
  // characters. If the value outgrows the buffer before the second query, that query fails and the
  // result is empty.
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

// Must run before LastPart, which would return an empty version for a folder path ending in a
// slash.
std::wstring WithoutTrailingSlash(std::wstring path) {
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

// The version is the last part of a runtime folder's path.
std::wstring LastPart(const std::wstring& folder) {
  const std::size_t slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? folder : folder.substr(slash + 1);
}

// The runtime registered under `root`, as the public loaders look for it: the
// folder in ClientState's "EBWebView" first, else "location" under Clients
// joined with the version "pv"; a "pv" of "0.0.0.0" or empty means it was
// uninstalled.
std::optional<WebView2Runtime> FindIn(HKEY root, const char* scope) {
  std::optional<std::wstring> version = RegistryText(root, kClientKey, L"pv");
  // An uninstalled marker ends the search in this root even if a folder is still registered. A
  // missing "pv" does not: the version may still come from the folder's name.
  if (version && (version->empty() || *version == L"0.0.0.0")) return std::nullopt;
  std::optional<std::wstring> folder = RegistryText(root, kClientStateKey, L"EBWebView");
  if (folder && !folder->empty()) {
    folder = WithoutTrailingSlash(*folder);
    if (!version) version = LastPart(*folder);
  } else {
    std::optional<std::wstring> location = RegistryText(root, kClientKey, L"location");
    if (!version || !location || location->empty()) return std::nullopt;
    folder = WithoutTrailingSlash(*location) + L"\\" + *version;
  }
  std::wstring library = *folder + kLibraryInFolder;
  // A registration whose library file is gone counts as no runtime here, so the caller moves on to
  // the next root.
  if (!IsFile(library)) return std::nullopt;
  return WebView2Runtime{platform::Narrow(*version), scope, std::move(library)};
}

bool RecentEnough(const WebView2Runtime& runtime) {
  // A comparison that yields no order counts as not recent enough.
  std::optional<int> order = CompareVersions(runtime.version, kMinimumWebView2Version);
  return order && *order >= 0;
}

// Hands the runtime's environment to the caller's handler only once it has
// answered for ICoreWebView2Environment itself; a runtime whose object does
// not gets E_NOINTERFACE to the handler, with no environment.
class CheckedEnvironment final
    : public wv2::ComObject<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> {
 public:
  explicit CheckedEnvironment(wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* next)
      : next_(next) {
    // The wrapper holds its own reference until it is destroyed, because the callback can come
    // after the caller has let go of the handler.
    next_->AddRef();
  }
  ~CheckedEnvironment() override { next_->Release(); }

  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result,
                                   wv2::ICoreWebView2Environment* delivered) override {
    // A failure, or a success code without an environment, is passed on unchanged.
    if (FAILED(result) || delivered == nullptr) return next_->Invoke(result, delivered);
    void* asked = nullptr;
    if (FAILED(delivered->QueryInterface(wv2::Iid<wv2::ICoreWebView2Environment>::value, &asked)) ||
        asked == nullptr) {
      return next_->Invoke(E_NOINTERFACE, nullptr);
    }
    auto* environment = static_cast<wv2::ICoreWebView2Environment*>(asked);
    const HRESULT hr = next_->Invoke(result, environment);
    // Gives back the reference QueryInterface added. A handler that wants the environment after
    // Invoke returns must have taken its own reference by now.
    environment->Release();
    return hr;
  }

 private:
  wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* next_;
};

}  // namespace

std::string HresultText(HRESULT hr) {
  char text[16];
  // HRESULT is signed and failures are negative, so it is cast to match the unsigned format. The
  // text takes 10 characters plus the null, within the 16 available.
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

Result<WebView2Runtime> FindWebView2Runtime() {
  std::optional<WebView2Runtime> tooOld;
  for (auto [root, scope] :
       {std::pair{HKEY_LOCAL_MACHINE, "per machine"}, std::pair{HKEY_CURRENT_USER, "per user"}}) {
    std::optional<WebView2Runtime> found = FindIn(root, scope);
    if (found && RecentEnough(*found)) return *found;
    // Keeps the first outdated runtime for the error text, while the loop goes on: a recent
    // per-user runtime still wins over an old per-machine one.
    if (found && !tooOld) tooOld = found;
  }
  if (tooOld) {
    return Fail("the Microsoft Edge WebView2 Runtime " + tooOld->version + " (" + tooOld->scope +
                ") is older than " + kMinimumWebView2Version +
                ", the oldest this console works with; update it");
  }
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
    // Read at once, since later calls, such as those building the message, may overwrite the
    // thread's last error.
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
  auto* checked = new CheckedEnvironment(handler);
  const HRESULT hr = create(true, wv2::kInstalledRuntime, userDataFolder.c_str(), nullptr, checked);
  // Drops this function's own reference before the result is tested, so success and failure both
  // release it. By COM's rules the runtime holds its own reference while it still needs the
  // handler.
  checked->Release();
  if (FAILED(hr)) {
    return Fail("WebView2 Runtime " + runtime.version + ": creating the environment failed (" +
                HresultText(hr) + ")");
  }
  return {};
}

}  // namespace corvane::console
