#pragma once
// Finding and starting the installed Microsoft Edge WebView2 Runtime without
// Microsoft's loader library. The Evergreen runtime registers itself with
// EdgeUpdate under the client id {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}:
// per machine (HKLM, 32-bit registry view) or per user (HKCU). Its folder is
// the "EBWebView" value under ClientState\{id}, else "location" under
// Clients\{id} joined with the version; "pv" under Clients\{id} is the
// installed version ("0.0.0.0" or empty: uninstalled; missing: the last part
// of the folder). The embedded browser library is
// <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll.

#include <string>

#include "base/error.hpp"
#include "console/shell/webview2_win.hpp"

namespace corvane::console {

// What a lookup found that failed: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
// the code Microsoft's loader gives when no runtime is installed.
inline constexpr HRESULT kWebView2RuntimeNotFound = static_cast<HRESULT>(0x80070002);

struct WebView2Runtime {
  std::string version;   // "120.0.2210.91"
  std::string scope;     // "per machine" or "per user"
  std::wstring library;  // full path of EmbeddedBrowserWebView.dll
};

// Per machine first, then per user; the first registration whose library
// exists and whose version is at least kMinimumWebView2Version wins. Without
// one the error has ErrorKind::NotFound and names the code 0x80070002; with
// only older ones it names the version found and the one needed.
Result<WebView2Runtime> FindWebView2Runtime();

// Loads the runtime's library (kept loaded for the life of the process) and
// starts creating an environment with its user data under `userDataFolder`.
// The handler is invoked later from this thread's message loop, which must
// run in a single-threaded apartment, with an environment that answered for
// ICoreWebView2Environment when asked (else E_NOINTERFACE and none). The
// error names the HRESULT.
Status CreateWebView2Environment(
    const WebView2Runtime& runtime, const std::wstring& userDataFolder,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// "0x80070002" and the like.
std::string HresultText(HRESULT hr);

}  // namespace corvane::console
