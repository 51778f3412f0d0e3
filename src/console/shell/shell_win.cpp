// The console's window shell on Windows. Threads: the user-interface thread
// runs in a single-threaded COM apartment and owns both windows, the tray
// icon and every WebView2 object; page calls run on worker threads owned by
// CallRunner; the single-instance listener has its own thread. Whatever
// reaches a window or the web view from another thread is queued for the
// user-interface thread (UiQueue).
//
// Windows: the main window (the web view fills its client area) and a hidden
// top-level window that owns the tray icon and its menu.

#include <objidl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "common/meta/meta.hpp"
#include "console/bridge/backend.hpp"
#include "console/bridge/browser_mode.hpp"
#include "console/bridge/call_runner.hpp"
#include "console/bridge/native_bridge.hpp"
#include "console/shell/app_origin.hpp"
#include "console/shell/instance_message.hpp"
#include "console/shell/shell.hpp"
#include "console/shell/tray_place.hpp"
#include "console/shell/webview2_loader_win.hpp"
#include "console/shell/webview2_win.hpp"
#include "platform/session/env.hpp"
#include "platform/session/instance_channel.hpp"
#include "platform/winstr.hpp"

namespace corvane::console {
namespace {

using platform::Narrow;
using platform::Widen;

constexpr const wchar_t* kTitle = L"Corvane 控制台";
constexpr const wchar_t* kWindowClass = L"CorvaneConsoleWindow";
constexpr const wchar_t* kTrayClass = L"CorvaneConsoleTray";
constexpr int kWidth = 940;
constexpr int kHeight = 660;
constexpr int kMinWidth = 780;
constexpr int kMinHeight = 540;
constexpr int kTrayOffset = 5;
constexpr UINT kTrayIconId = 1;
constexpr UINT kAppIconResource = 1;  // console.rc
constexpr UINT kTrayCallback = WM_APP + 1;
constexpr UINT kRunQueued = WM_APP + 2;
constexpr UINT_PTR kMenuShow = 1;
constexpr UINT_PTR kMenuQuit = 2;

// ---- COM helpers ----

// Owns one reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held first.
  T** Put() {
    Reset();
    return &p_;
  }
  // Takes a new reference to `p`.
  void Assign(T* p) {
    if (p != nullptr) p->AddRef();
    Reset();
    p_ = p;
  }
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// The two parameters of a handler interface's Invoke.
template <class M>
struct InvokeOf;
template <class I, class A, class B>
struct InvokeOf<HRESULT (STDMETHODCALLTYPE I::*)(A, B)> {
  using First = A;
  using Second = B;
};

// A completion or event handler object (interface I) calling a function.
template <class I>
class Callback final : public wv2::ComObject<I> {
  using First = typename InvokeOf<decltype(&I::Invoke)>::First;
  using Second = typename InvokeOf<decltype(&I::Invoke)>::Second;

 public:
  explicit Callback(std::function<HRESULT(First, Second)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE Invoke(First a, Second b) override { return fn_(a, b); }

 private:
  std::function<HRESULT(First, Second)> fn_;
};

template <class I, class F>
Ref<I> Handler(F fn) {
  Ref<I> out;
  *out.Put() = new Callback<I>(std::move(fn));
  return out;
}

// A string the runtime allocated, freed with CoTaskMemFree.
std::string TakeString(LPWSTR text) {
  std::string out = text != nullptr ? Narrow(text) : std::string();
  CoTaskMemFree(text);
  return out;
}

// ---- Work for the user-interface thread ----

class UiQueue {
 public:
  void Attach(HWND target) {
    std::lock_guard lock(mu_);
    target_ = target;
  }

  // From any thread; dropped once closed.
  void Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (target_ == nullptr) return;
    jobs_.push_back(std::move(job));
    PostMessageW(target_, kRunQueued, 0, 0);
  }

  // User-interface thread only.
  void RunAll() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(jobs_);
    }
    for (auto& job : now) job();
  }

  // Takes no more work; what is queued is dropped by the next RunAll's caller.
  void Close() {
    std::lock_guard lock(mu_);
    target_ = nullptr;
    jobs_.clear();
  }

 private:
  std::mutex mu_;
  HWND target_ = nullptr;
  std::vector<std::function<void()>> jobs_;
};

// Answers and the back end's events, posted to the page as JSON messages.
class PageChannel final : public EventSink {
 public:
  explicit PageChannel(UiQueue& ui) : ui_(ui) {}

  void Emit(const std::string& name, const std::string& payloadJson) override {
    Post(EventMessage(name, payloadJson));
  }

  void Post(std::string message) {
    ui_.Post([this, message = std::move(message)] {
      if (view_ != nullptr) view_->PostWebMessageAsJson(Widen(message).c_str());
    });
  }

  // User-interface thread only.
  void Attach(wv2::ICoreWebView2* view) { view_ = view; }

 private:
  UiQueue& ui_;
  wv2::ICoreWebView2* view_ = nullptr;  // owned by the shell
};

// Everything the user-interface thread owns. Lives on RunShell's stack.
struct Shell {
  Backend* backend = nullptr;
  PageChannel* page = nullptr;
  UiQueue ui;
  CallRunner calls;
  HWND window = nullptr;  // empty until created; callbacks test it
  HWND trayWindow = nullptr;
  HMENU menu = nullptr;
  HICON bigIcon = nullptr;
  HICON smallIcon = nullptr;
  UINT taskbarCreated = 0;
  bool trayAdded = false;
  Ref<wv2::ICoreWebView2Environment> environment;
  Ref<wv2::ICoreWebView2Controller> controller;
  Ref<wv2::ICoreWebView2> view;
  std::optional<Error> webViewFailure;  // the web view could not start
  std::atomic<bool> quitting{false};
};

// ---- Window ----

int Scaled(int value, UINT dpi) { return MulDiv(value, static_cast<int>(dpi), 96); }

constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;

// The outer size of a window whose client area is `width` x `height`.
SIZE OuterSize(int width, int height, UINT dpi) {
  RECT r{0, 0, Scaled(width, dpi), Scaled(height, dpi)};
  AdjustWindowRectExForDpi(&r, kWindowStyle, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

void FitWebView(Shell& shell) {
  if (!shell.controller || shell.window == nullptr) return;
  RECT client{};
  GetClientRect(shell.window, &client);
  shell.controller->put_Bounds(client);
}

void HideWindow(Shell& shell) {
  if (shell.window == nullptr) return;
  ShowWindow(shell.window, SW_HIDE);
  if (shell.controller) shell.controller->put_IsVisible(FALSE);
}

// A window minimised by other means than its minimise command (Show Desktop)
// was hidden minimised; it comes back as a normal window.
void ShowMainWindow(Shell& shell) {
  if (shell.window == nullptr) return;
  ShowWindow(shell.window, IsIconic(shell.window) ? SW_RESTORE : SW_SHOW);
  if (shell.controller) shell.controller->put_IsVisible(TRUE);
}

// Show, restore, focus: what a second launch and the tray's toggle do.
void BringBack(Shell& shell) {
  if (shell.window == nullptr) return;
  ShowMainWindow(shell);
  if (IsIconic(shell.window) || IsZoomed(shell.window)) ShowWindow(shell.window, SW_RESTORE);
  SetForegroundWindow(shell.window);
  if (shell.controller) shell.controller->MoveFocus(wv2::kMoveFocusProgrammatic);
}

LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* shell = reinterpret_cast<Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (shell == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_CLOSE:  // title-bar button, system menu, Alt+F4: to the tray
      HideWindow(*shell);
      return 0;
    case WM_SYSCOMMAND:
      // Minimising hides the window, taskbar button included; it comes back
      // as a normal window.
      if ((wp & 0xFFF0) == SC_MINIMIZE) {
        HideWindow(*shell);
        return 0;
      }
      break;
    case WM_SIZE:
      if (wp == SIZE_MINIMIZED) {
        HideWindow(*shell);
      } else {
        FitWebView(*shell);
      }
      return 0;
    case WM_MOVE:
      if (shell->controller) shell->controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      if (shell->controller) shell->controller->MoveFocus(wv2::kMoveFocusProgrammatic);
      return 0;
    case WM_GETMINMAXINFO: {
      const SIZE min = OuterSize(kMinWidth, kMinHeight, GetDpiForWindow(hwnd));
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      info->ptMinTrackSize = {min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// A window class of the shell; both windows keep the Shell in GWLP_USERDATA.
Status RegisterShellClass(HINSTANCE instance, const wchar_t* name, WNDPROC proc, HICON bigIcon,
                          HICON smallIcon) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hIcon = bigIcon;
  wc.hIconSm = smallIcon;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = name;
  if (RegisterClassExW(&wc) == 0) {
    return Fail("registering the window class " + Narrow(name) +
                " failed: " + platform::WinErrorText(GetLastError()));
  }
  return {};
}

Status CreateMainWindow(Shell& shell, HINSTANCE instance) {
  if (Status st = RegisterShellClass(instance, kWindowClass, MainWindowProc, shell.bigIcon,
                                     shell.smallIcon);
      !st) {
    return st;
  }
  // Centred on the work area of the primary screen.
  const UINT dpi = GetDpiForSystem();
  const SIZE size = OuterSize(kWidth, kHeight, dpi);
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int x = work.left + (work.right - work.left - size.cx) / 2;
  const int y = work.top + (work.bottom - work.top - size.cy) / 2;
  HWND window = CreateWindowExW(0, kWindowClass, kTitle, kWindowStyle, x, y, size.cx, size.cy,
                                nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    return Fail("creating the window failed: " + platform::WinErrorText(GetLastError()));
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&shell));
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(shell.bigIcon));
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(shell.smallIcon));
  shell.window = window;
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  return {};
}

// ---- Web view ----

void ServeResource(Shell& shell, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
  Ref<wv2::ICoreWebView2WebResourceRequest> request;
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Request(request.Put())) || FAILED(request->get_Uri(&uri))) return;
  const AppResource resource = ServeAppResource(TakeString(uri));
  Ref<IStream> content;
  *content.Put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(resource.body.data()),
                                     static_cast<UINT>(resource.body.size()));
  Ref<wv2::ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(shell.environment->CreateWebResourceResponse(
          content.get(), resource.status, Widen(resource.reason).c_str(),
          Widen(resource.headers).c_str(), response.Put()))) {
    args->put_Response(response.get());
  }
}

// A page call: accepted from the page's own origin only, run on a worker,
// answered through the user-interface thread.
void ReceiveMessage(Shell& shell, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  LPWSTR text = nullptr;
  if (FAILED(args->get_Source(&source))) return;
  const std::string from = TakeString(source);
  if (FAILED(args->TryGetWebMessageAsString(&text))) return;  // not a string: not a call
  std::optional<PageCall> call = AcceptWebMessage(from, TakeString(text));
  if (!call) return;
  shell.calls.Start([&shell, call = std::move(*call)] {
    Result<std::string> answer = shell.backend->bridge().Call(call.name, call.args);
    shell.page->Post(AnswerMessage(call.id, answer));
  });
}

void WebViewFailed(Shell& shell, Error error) {
  if (shell.webViewFailure) return;
  shell.webViewFailure = std::move(error);
  PostQuitMessage(1);
}

HRESULT OnController(Shell& shell, HRESULT result, wv2::ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr) {
    WebViewFailed(shell,
                  Error("WebView2: creating the web view failed (" + HresultText(result) + ")"));
    return S_OK;
  }
  if (shell.quitting.load()) return S_OK;
  shell.controller.Assign(controller);
  if (FAILED(controller->get_CoreWebView2(shell.view.Put())) || !shell.view) {
    WebViewFailed(shell, Error("WebView2: the controller has no web view"));
    return S_OK;
  }
  wv2::ICoreWebView2* view = shell.view.get();
  Ref<wv2::ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.Put())) && settings) {
    settings->put_IsWebMessageEnabled(TRUE);
    // The page talks to the back end through web messages only.
    settings->put_AreHostObjectsAllowed(FALSE);
  }
  wv2::EventRegistrationToken token{};
  view->AddWebResourceRequestedFilter(Widen(kAppRequestFilter).c_str(),
                                      wv2::kWebResourceContextAll);
  view->add_WebResourceRequested(
      Handler<wv2::ICoreWebView2WebResourceRequestedEventHandler>([&shell](auto*, auto* a) {
        ServeResource(shell, a);
        return S_OK;
      }).get(),
      &token);
  view->add_WebMessageReceived(
      Handler<wv2::ICoreWebView2WebMessageReceivedEventHandler>([&shell](auto*, auto* a) {
        ReceiveMessage(shell, a);
        return S_OK;
      }).get(),
      &token);
  // The window shows the embedded page and nothing else: navigation
  // elsewhere and new windows are refused.
  view->add_NavigationStarting(
      Handler<wv2::ICoreWebView2NavigationStartingEventHandler>([](auto*, auto* a) {
        LPWSTR uri = nullptr;
        if (FAILED(a->get_Uri(&uri)) || !OnAppOrigin(TakeString(uri))) a->put_Cancel(TRUE);
        return S_OK;
      }).get(),
      &token);
  view->add_NewWindowRequested(
      Handler<wv2::ICoreWebView2NewWindowRequestedEventHandler>([](auto*, auto* a) {
        a->put_Handled(TRUE);
        return S_OK;
      }).get(),
      &token);
  FitWebView(shell);
  controller->put_IsVisible(IsWindowVisible(shell.window) ? TRUE : FALSE);
  shell.page->Attach(view);
  view->Navigate(Widen(kAppPageUrl).c_str());
  return S_OK;
}

HRESULT OnEnvironment(Shell& shell, HRESULT result, wv2::ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    WebViewFailed(shell,
                  Error("WebView2: creating the environment failed (" + HresultText(result) + ")"));
    return S_OK;
  }
  if (shell.quitting.load() || shell.window == nullptr) return S_OK;
  shell.environment.Assign(environment);
  auto handler = Handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [&shell](HRESULT r, auto* c) { return OnController(shell, r, c); });
  const HRESULT hr = environment->CreateCoreWebView2Controller(shell.window, handler.get());
  if (FAILED(hr)) {
    WebViewFailed(shell, Error("WebView2: creating the web view failed (" + HresultText(hr) + ")"));
  }
  return S_OK;
}

// The web view's own files (cache, storage) stay under the user's local
// application data: %LOCALAPPDATA%, else the known folder it names.
std::wstring UserDataFolder() {
  std::wstring base;
  if (std::optional<std::string> local = platform::GetEnv("LOCALAPPDATA");
      local && !local->empty()) {
    base = Widen(*local);
  } else if (PWSTR known = nullptr;
             SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known))) {
    base = known;
    CoTaskMemFree(known);
  }
  return base + L"\\Corvane\\WebView2";
}

Status StartWebView(Shell& shell, const WebView2Runtime& runtime) {
  auto handler = Handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [&shell](HRESULT r, auto* e) { return OnEnvironment(shell, r, e); });
  return CreateWebView2Environment(runtime, UserDataFolder(), handler.get());
}

// ---- Tray ----

void AddTrayIcon(Shell& shell) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = shell.trayWindow;
  nid.uID = kTrayIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = kTrayCallback;
  nid.hIcon = shell.smallIcon;
  wcsncpy(nid.szTip, kTitle, sizeof nid.szTip / sizeof nid.szTip[0] - 1);
  shell.trayAdded = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  if (!shell.trayAdded) return;
  nid.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &nid);
}

void RemoveTrayIcon(Shell& shell) {
  if (!shell.trayAdded) return;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = shell.trayWindow;
  nid.uID = kTrayIconId;
  Shell_NotifyIconW(NIM_DELETE, &nid);
  shell.trayAdded = false;
}

ScreenRect ToScreen(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// Hidden when visible; otherwise placed next to the tray icon, shown and focused.
void ToggleFromTray(Shell& shell, POINT anchor) {
  if (shell.window == nullptr) return;
  if (IsWindowVisible(shell.window)) {
    HideWindow(shell);
    return;
  }
  NOTIFYICONIDENTIFIER id{};
  id.cbSize = sizeof id;
  id.hWnd = shell.trayWindow;
  id.uID = kTrayIconId;
  RECT icon{anchor.x, anchor.y, anchor.x + 1, anchor.y + 1};
  Shell_NotifyIconGetRect(&id, &icon);  // keeps the anchor when it cannot tell
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromRect(&icon, MONITOR_DEFAULTTONEAREST), &monitor);
  RECT bounds{};
  GetWindowRect(shell.window, &bounds);
  const ScreenPoint at =
      PlaceNearTray(ToScreen(monitor.rcMonitor), ToScreen(monitor.rcWork), ToScreen(icon),
                    bounds.right - bounds.left, bounds.bottom - bounds.top,
                    Scaled(kTrayOffset, GetDpiForWindow(shell.window)));
  SetWindowPos(shell.window, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  BringBack(shell);
}

void OpenTrayMenu(Shell& shell, POINT at) {
  // The menu closes when the user clicks elsewhere only if its owner is in
  // the foreground; the null message after it lets a second click work.
  SetForegroundWindow(shell.trayWindow);
  TrackPopupMenuEx(shell.menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, shell.trayWindow,
                   nullptr);
  PostMessageW(shell.trayWindow, WM_NULL, 0, 0);
}

// The one way out, whoever asks (the tray's quit, the end of the session):
// the window and the tray icon go at once, then the message loop ends and
// the services shut down behind it.
void QuitShell(Shell& shell) {
  if (shell.quitting.exchange(true)) return;
  HideWindow(shell);
  RemoveTrayIcon(shell);
  PostQuitMessage(0);
}

LRESULT CALLBACK TrayWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* shell = reinterpret_cast<Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (shell == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  if (msg == kRunQueued) {
    shell->ui.RunAll();
    return 0;
  }
  if (msg == shell->taskbarCreated && shell->taskbarCreated != 0) {
    // Explorer restarted: the icon is gone from the new taskbar.
    shell->trayAdded = false;
    AddTrayIcon(*shell);
    return 0;
  }
  switch (msg) {
    case kTrayCallback: {
      // Version 4: the event in the low word of lParam, the anchor point in wParam.
      const POINT anchor{static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp))};
      switch (LOWORD(lp)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
          ToggleFromTray(*shell, anchor);
          break;
        case WM_CONTEXTMENU:
          OpenTrayMenu(*shell, anchor);
          break;
        default:
          break;
      }
      return 0;
    }
    case WM_COMMAND:
      if (LOWORD(wp) == kMenuShow) ShowMainWindow(*shell);
      if (LOWORD(wp) == kMenuQuit) QuitShell(*shell);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;  // logoff or shutdown may go on
    case WM_ENDSESSION:
      // The session ends and the process with it once this returns: the
      // tunnels go now, then the same quit as the tray's.
      if (wp) {
        QuitShell(*shell);
        shell->backend->Shutdown();
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

Status CreateTray(Shell& shell, HINSTANCE instance) {
  if (Status st = RegisterShellClass(instance, kTrayClass, TrayWindowProc, nullptr, nullptr); !st) {
    return st;
  }
  // Top-level (not message-only), so it receives the taskbar's broadcasts.
  HWND tray = CreateWindowExW(0, kTrayClass, kTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                              instance, nullptr);
  if (tray == nullptr) {
    return Fail("creating the tray window failed: " + platform::WinErrorText(GetLastError()));
  }
  SetWindowLongPtrW(tray, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&shell));
  shell.trayWindow = tray;
  shell.ui.Attach(tray);
  shell.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

  shell.menu = CreatePopupMenu();
  AppendMenuW(shell.menu, MF_STRING, kMenuShow, L"显示主窗口");
  AppendMenuW(shell.menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(shell.menu, MF_STRING, kMenuQuit, L"退出 Corvane");
  AddTrayIcon(shell);
  return {};
}

// ---- Run ----

void LoadIcons(Shell& shell, HINSTANCE instance) {
  auto load = [instance](int cx, int cy) {
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kAppIconResource), IMAGE_ICON,
                                         cx, cy, LR_DEFAULTCOLOR));
  };
  shell.bigIcon = load(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
  shell.smallIcon = load(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
  // Not fatal: the window and tray then show the system's default image.
  if (shell.bigIcon == nullptr || shell.smallIcon == nullptr) {
    log::Line("the application icon could not be loaded: " +
              platform::WinErrorText(GetLastError()));
  }
}

void Teardown(Shell& shell) {
  RemoveTrayIcon(shell);
  shell.page->Attach(nullptr);
  if (shell.controller) shell.controller->Close();
  shell.view.Reset();
  shell.controller.Reset();
  shell.environment.Reset();
  if (shell.menu != nullptr) DestroyMenu(shell.menu);
  shell.menu = nullptr;
  if (shell.window != nullptr) DestroyWindow(shell.window);
  shell.window = nullptr;
  if (shell.trayWindow != nullptr) DestroyWindow(shell.trayWindow);
  shell.trayWindow = nullptr;
  for (HICON icon : {shell.bigIcon, shell.smallIcon}) {
    if (icon != nullptr) DestroyIcon(icon);
  }
}

// The message loop until the tray's quit (0) or a failed web view (1).
void RunMessageLoop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

std::string WorkingDir() {
  std::wstring dir(MAX_PATH, L'\0');
  DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data());
  if (n > dir.size()) {
    dir.resize(n);
    n = GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data());
  }
  dir.resize(n < dir.size() ? n : 0);
  return Narrow(dir);
}

// The second launch: hand over and end; a failure changes nothing.
void HandOver(const std::string& name, const std::vector<std::string>& args) {
  Result<std::string> sealed = SealLaunch(BuildInstanceKey(), LaunchMessage{args, WorkingDir()});
  if (sealed) (void)platform::SendToInstance(name, *sealed);
}

// A console started from Explorer gets a console window of its own; with the
// window shell up it has nothing to show, so it goes. A console started from
// a command prompt shares that prompt's console and leaves it alone.
void DropOwnConsole() {
  DWORD processes[2];
  if (GetConsoleWindow() != nullptr && GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

std::string InstanceName() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return ConsoleInstanceName(kConsoleUniqueId, session, meta::DefaultConfigDir());
}

// The tray, the window and the web view, then the message loop until the
// tray's quit or a failed web view. COM is up on this thread.
Status RunWindows(Shell& shell, const WebView2Runtime& runtime) {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  LoadIcons(shell, instance);

  Status st = CreateTray(shell, instance);
  if (st) st = CreateMainWindow(shell, instance);
  if (st) st = StartWebView(shell, runtime);
  if (st) {
    DropOwnConsole();
    RunMessageLoop();
  }
  return st;
}

struct ShellOutcome {
  int exitCode = 0;
  std::optional<Error> webViewFailure;  // offer browser mode instead
};

ShellOutcome RunShell(const std::vector<std::string>& args) {
  Shell shell;
  auto page = std::make_shared<PageChannel>(shell.ui);
  Backend backend(page);
  shell.backend = &backend;
  shell.page = page.get();

  // One console per user session and configuration directory.
  const std::string name = InstanceName();
  auto listener = platform::InstanceListener::Listen(name, [&shell](std::string message) {
    if (!UnsealLaunch(BuildInstanceKey(), message)) return;  // not from this build: dropped
    shell.ui.Post([&shell] {
      if (!shell.quitting.load()) BringBack(shell);
    });
  });
  if (!listener) {
    if (listener.error().Is(ErrorKind::Busy)) {
      HandOver(name, args);
      return {0, std::nullopt};
    }
    log::Line(listener.error().Text());
    return {1, std::nullopt};
  }

  Result<WebView2Runtime> runtime = FindWebView2Runtime();
  if (!runtime) return {1, runtime.error()};

  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) {
    log::Line("COM could not start: " + HresultText(com));
    return {1, std::nullopt};
  }
  Status st = RunWindows(shell, *runtime);

  // Quitting: no more messages into the page or second launches, the
  // services' shutdown, then the calls still running end before the windows go.
  shell.quitting.store(true);
  shell.ui.Close();
  backend.Shutdown();
  shell.calls.JoinAll();
  listener->reset();
  Teardown(shell);
  CoUninitialize();
  if (shell.webViewFailure) return {1, std::move(shell.webViewFailure)};
  if (!st) {
    log::Line(st.error().Text());
    return {1, std::nullopt};
  }
  return {0, std::nullopt};
}

// Without a working WebView2 Runtime the console offers browser mode.
int OfferBrowserMode(const std::vector<std::string>& args, const Error& why) {
  const std::wstring text =
      L"无法打开 Corvane 控制台窗口：需要 Microsoft Edge WebView2 运行时。\n\n" +
      Widen(why.Text()) +
      L"\n\n请从 https://go.microsoft.com/fwlink/p/?LinkId=2124703 下载并安装 "
      L"WebView2 运行时（Evergreen），然后重新启动 Corvane。\n\n"
      L"现在改用默认浏览器打开控制台吗？";
  const int choice =
      MessageBoxW(nullptr, text.c_str(), kTitle, MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND);
  if (choice == IDYES) return RunBrowserMode(args);
  log::Line(why.Text());
  return 1;
}

}  // namespace

bool NativeShellWanted(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--browser" || a == "-browser") return false;
  }
  return true;
}

int RunNativeShell(const std::vector<std::string>& args) {
  if (Status st = CheckInstanceKey(BuildInstanceKey()); !st) {
    log::Line(st.error().Text());
    return 1;
  }
  ShellOutcome outcome = RunShell(args);
  if (outcome.webViewFailure) return OfferBrowserMode(args, *outcome.webViewFailure);
  return outcome.exitCode;
}

}  // namespace corvane::console
