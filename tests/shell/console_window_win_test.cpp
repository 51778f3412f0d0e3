// The console's window shell on Windows as a whole program, under wine with a
// virtual screen: the real console.exe with a stand-in WebView2 Runtime
// registered the way the runtime registers itself, the fake management
// server, and the fake frp and remote desktop clients on PATH. The driver
// sees the program as another process would: its windows, its tray icon, its
// single-instance pipe, its exit code, and what the stand-in runtime recorded.

#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/pathutil.hpp"
#include "common/meta/meta.hpp"
#include "console/services/state.hpp"
#include "console/shell/app_origin.hpp"
#include "console/shell/instance_message.hpp"
#include "platform/net/http_client.hpp"
#include "platform/process/process.hpp"
#include "platform/session/env.hpp"
#include "platform/session/instance_channel.hpp"
#include "platform/winstr.hpp"
#include "support/lib/fake_programs.hpp"
#include "support/lib/fake_rdp_server.hpp"
#include "support/lib/fake_server.hpp"
#include "support/lib/testdir.hpp"
#include "support/lib/webview2_registration.hpp"

namespace corvane::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Widen;

constexpr UINT kTrayCallback = WM_APP + 1;  // the shell's tray notifications
constexpr WPARAM kMenuShow = 1;             // "显示主窗口"
constexpr WPARAM kMenuQuit = 2;             // "退出 Corvane"

// The first top-level window of the process with this class (and title).
HWND FindWindowOf(int pid, const wchar_t* className, const wchar_t* title = nullptr) {
  struct Search {
    DWORD pid;
    const wchar_t* cls;
    const wchar_t* title;
    HWND found;
  } s{static_cast<DWORD>(pid), className, title, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t cls[64] = {};
        GetClassNameW(hwnd, cls, 64);
        wchar_t title[64] = {};
        GetWindowTextW(hwnd, title, 64);
        if (owner == s->pid && wcscmp(cls, s->cls) == 0 &&
            (s->title == nullptr || wcscmp(title, s->title) == 0)) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

std::wstring TitleOf(HWND hwnd) {
  wchar_t title[128] = {};
  GetWindowTextW(hwnd, title, 128);
  return title;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Everything a run meets; the runtime stand-in is registered for the user
// unless a test removes it.
class ConsoleWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UnregisterWebView2();
    for (const char* sub : {"appdata", "local", "tmp", "bin"})
      fs::create_directories(dir_.Path() / sub);
    fs::copy_file(testing::FakeFrpcPath(), dir_.File("bin\\frpc.exe"));
    fs::copy_file(testing::FakeRdpClientPath(), dir_.File("bin\\mstsc.exe"));
    const fs::path version = dir_.Path() / "runtime" / "99.0.1234.5";
    fs::create_directories(version / "EBWebView" / "x64");
    fs::copy_file(testing::NativeBuildPath(FAKE_WEBVIEW2_PATH),
                  version / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    ASSERT_TRUE(testing::SetWebView2Value(HKEY_CURRENT_USER, testing::kWebView2Clients, L"pv",
                                          L"99.0.1234.5"));
    ASSERT_TRUE(testing::SetWebView2Value(HKEY_CURRENT_USER, testing::kWebView2ClientState,
                                          L"EBWebView", version.wstring()));

    env_.Set("AppData", dir_.File("appdata"));
    env_.Set("LOCALAPPDATA", dir_.File("local"));
    env_.Set("TMP", dir_.File("tmp"));
    env_.Set("TEMP", dir_.File("tmp"));
    env_.Set("PATH", dir_.File("bin") + ";" + platform::GetEnv("PATH").value_or(""));
    env_.Set("FAKE_WEBVIEW2_LOG", log_);
    env_.Set("FAKE_WEBVIEW2_SCRIPT", dir_.File("script.txt"));
    env_.Set("FAKE_FRPC_LOG", dir_.File("frpc-starts.log"));
    env_.Set("FAKE_RDP_LOG", dir_.File("rdp-starts.log"));
    env_.Set("FAKE_RDP_EXIT_FILE", dir_.File("rdp-exit"));
    testing::WriteFile(dir_.File("script.txt"), "");
  }
  void TearDown() override {
    testing::WriteFile(dir_.File("rdp-exit"), "");  // a remote desktop client still up ends
    for (int pid : started_) {
      if (platform::ProcessExists(pid)) testing::KillProcessId(pid);
    }
    testing::UnregisterWebView2();
  }

  platform::Process Start(const std::vector<std::string>& args = {}) {
    platform::ProcessOptions options;
    options.outputPath = dir_.File("console.out");
    auto p = platform::Process::Start(testing::NativeBuildPath(CONSOLE_PATH), args, options);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    started_.push_back(p->Pid());
    return std::move(*p);
  }

  std::string Log() const { return testing::ReadFile(log_); }
  bool Logged(const std::string& line) const { return Contains(Log(), line + "\n"); }

  // Exit code within the time, or nothing.
  static std::optional<std::int64_t> ExitWithin(platform::Process& p, std::chrono::seconds limit) {
    std::optional<std::int64_t> code;
    testing::Eventually(
        [&] {
          auto r = p.TryWait();
          if (r && *r) code = **r;
          return code.has_value();
        },
        limit);
    return code;
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  const std::string log_ = dir_.File("runtime.log");
  std::vector<int> started_;
};

TEST_F(ConsoleWindow, WindowPageTraySecondLaunchAndQuitDuringASession) {
  // A signed-in user with a machine, and a remote desktop server the
  // session's visitor carries connections to.
  auto server = testing::FakeServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->AddAccount("alice", "pw");
  testing::TokenPair tokens = (*server)->IssueTokens("alice");
  const std::int64_t machine = (*server)->AddMachine("alice", "pc-1");
  (*server)->SetOnline(machine, true);
  auto rdp = testing::FakeRdpServer::Start(testing::RdpServerMode::Answer);
  ASSERT_TRUE(rdp);
  env_.Set("FAKE_FRPC_VISITOR_TARGET", "127.0.0.1:" + std::to_string((*rdp)->Port()));
  State::loadState(statePath())
      ->setSession((*server)->BaseUrl(), tokens.accessToken, tokens.refreshToken, "alice");

  // The page's messages once it has loaded: a call, the same call from a
  // foreign document, a navigation away, a new window, and a remote session.
  const std::string page(kAppPageUrl);
  testing::WriteFile(
      dir_.File("script.txt"),
      "message\t" + page + "\t{\"id\":1,\"name\":\"LoginService.Session\",\"args\":[]}\n" +
          "message\thttps://evil.example/"
          "\t{\"id\":2,\"name\":\"LoginService.Session\",\"args\":[]}\n" +
          "navigate\thttps://evil.example/\n" + "newwindow\thttps://evil.example/popup\n" +
          "message\t" + page + "\t{\"id\":3,\"name\":\"ConnectService.Connect\",\"args\":[" +
          std::to_string(machine) + ",\"pc-1\"]}\n");

  platform::Process console = Start();
  // Page calls run concurrently: the answers may come in any order.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        const std::string now = Log();
        return Contains(now, "posted {\"id\":1") && Contains(now, "posted {\"id\":3");
      },
      30s))
      << Log() << testing::ReadFile(dir_.File("console.out"));
  const std::string log = Log();

  // The page from memory on the app's origin, with its content types; 404 otherwise.
  for (const std::string& line : std::vector<std::string>{
           "resource " + page + " 200 text/html; charset=utf-8",
           "resource " + page + "app.js 200 text/javascript; charset=utf-8",
           "resource " + page + "style.css 200 text/css; charset=utf-8",
           "resource " + page + "bridge.js 200 text/javascript; charset=utf-8",
           "resource " + page + "bridge-common.js 200 text/javascript; charset=utf-8",
           "resource " + page + "missing.txt 404 text/plain; charset=utf-8", "navigate " + page,
           "navigate-cancelled https://evil.example/",
           "newwindow-handled https://evil.example/popup", "setting host-objects 0"}) {
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  }
  // The bridge: the page's call answered, the foreign one not.
  EXPECT_TRUE(Contains(log, "posted {\"id\":1,\"ok\":true,\"value\":{\"server\":\"" +
                                (*server)->BaseUrl() +
                                "\",\"username\":\"alice\",\"loggedIn\":true}}"))
      << log;
  EXPECT_FALSE(Contains(log, "posted {\"id\":2")) << log;
  // The user data folder under the user's local application data.
  EXPECT_TRUE(Contains(log, "environment " + dir_.File("local") + "\\Corvane\\WebView2")) << log;

  // The window: title, page area, centred, visible at start.
  HWND window = FindWindowOf(console.Pid(), L"CorvaneConsoleWindow");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(TitleOf(window), L"Corvane 控制台");
  EXPECT_TRUE(IsWindowVisible(window));
  RECT client{}, outer{}, work{};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right - client.left, 940);
  EXPECT_EQ(client.bottom - client.top, 660);
  EXPECT_TRUE(Logged("bounds 940 660")) << "the web view fills the page area";
  GetWindowRect(window, &outer);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_LE(std::abs((outer.left + outer.right) - (work.left + work.right)), 2);
  EXPECT_LE(std::abs((outer.top + outer.bottom) - (work.top + work.bottom)), 2);
  // Never smaller than 780 x 540.
  SetWindowPos(window, nullptr, 0, 0, 200, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  GetClientRect(window, &client);
  EXPECT_GE(client.right, 780);
  EXPECT_GE(client.bottom, 540);

  // The remote session runs: its visitor is up.
  ASSERT_TRUE(testing::Eventually([&] { return Contains(Log(), "\"stage\":\"connected\""); }, 30s))
      << Log();
  auto visitors = testing::ReadFakeFrpcStarts(dir_.File("frpc-starts.log"));
  ASSERT_EQ(visitors.size(), 1u);
  ASSERT_TRUE(platform::ProcessExists(visitors[0].pid));
  const std::string sessionDir = pathutil::Dir(visitors[0].args.back());
  ASSERT_TRUE(fs::exists(sessionDir));

  // Closing hides the window (and the web view); the console keeps running.
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(testing::Eventually([&] { return !IsWindowVisible(window); }));
  EXPECT_TRUE(testing::Eventually([&] { return Logged("visible 0"); }));
  EXPECT_TRUE(platform::ProcessExists(console.Pid()));

  // The tray icon is there (only an existing icon can be modified) with its
  // window; a left click shows the window next to the tray, a second hides it.
  HWND tray = FindWindowOf(console.Pid(), L"CorvaneConsoleTray");
  ASSERT_NE(tray, nullptr);
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray;
  nid.uID = 1;
  nid.uFlags = NIF_TIP;
  wcscpy(nid.szTip, L"Corvane 控制台");
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &nid));
  nid.uID = 2;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &nid)) << "no such icon";
  const POINT anchor{work.right - 60, work.bottom - 4};
  PostMessageW(tray, kTrayCallback, MAKEWPARAM(anchor.x, anchor.y), MAKELPARAM(NIN_SELECT, 1));
  ASSERT_TRUE(testing::Eventually([&] { return IsWindowVisible(window) != FALSE; }));
  GetWindowRect(window, &outer);
  EXPECT_GE(outer.left, work.left + 5);
  EXPECT_LE(outer.right, work.right - 5);
  EXPECT_GE(outer.top, work.top + 5);
  EXPECT_LE(outer.bottom, work.bottom - 5);
  EXPECT_TRUE(outer.bottom == work.bottom - 5 || outer.right == work.right - 5 ||
              outer.top == work.top + 5 || outer.left == work.left + 5)
      << "5 px inside the work area at the taskbar's edge";
  PostMessageW(tray, kTrayCallback, MAKEWPARAM(anchor.x, anchor.y), MAKELPARAM(NIN_SELECT, 1));
  ASSERT_TRUE(testing::Eventually([&] { return !IsWindowVisible(window); }));

  // A message that does not unseal changes nothing; a second launch exits 0
  // at once and brings the window back.
  const std::string name = ConsoleInstanceName(
      kConsoleUniqueId,
      [] {
        DWORD session = 0;
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
        return session;
      }(),
      meta::DefaultConfigDir());
  Result<std::string> sealed = SealLaunch(BuildInstanceKey(), LaunchMessage{{"x"}, "C:\\"});
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  tampered[tampered.size() / 2] ^= 0x01;
  ASSERT_TRUE(platform::SendToInstance(name, tampered));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(IsWindowVisible(window)) << "a tampered message is dropped";
  platform::Process second = Start({"--ignored"});
  EXPECT_EQ(ExitWithin(second, 20s), std::optional<std::int64_t>(0));
  EXPECT_TRUE(testing::Eventually([&] { return IsWindowVisible(window) != FALSE; }));
  EXPECT_TRUE(platform::ProcessExists(console.Pid()));

  // Minimising hides the window, taskbar button and all; "显示主窗口" brings it
  // back as a normal window.
  PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(testing::Eventually([&] { return !IsWindowVisible(window); }));
  PostMessageW(tray, WM_COMMAND, MAKEWPARAM(kMenuShow, 0), 0);
  EXPECT_TRUE(testing::Eventually([&] { return IsWindowVisible(window) != FALSE; }));
  EXPECT_FALSE(IsIconic(window));

  // "退出 Corvane": the session's tunnel stops and its directory goes before
  // the process ends with status 0.
  PostMessageW(tray, WM_COMMAND, MAKEWPARAM(kMenuQuit, 0), 0);
  EXPECT_EQ(ExitWithin(console, 30s), std::optional<std::int64_t>(0));
  EXPECT_FALSE(platform::ProcessExists(visitors[0].pid));
  EXPECT_FALSE(fs::exists(sessionDir));
  EXPECT_TRUE(Logged("closed"));
}

// Logoff and shutdown: the system asks, then tells the session ends and ends
// the process soon after. The console lets it go and quits as from the tray,
// its window and tray icon gone at once.
TEST_F(ConsoleWindow, TheEndOfTheSessionQuitsAsTheTraysQuitDoes) {
  platform::Process console = Start();
  HWND tray = nullptr;
  ASSERT_TRUE(testing::Eventually(
      [&] { return (tray = FindWindowOf(console.Pid(), L"CorvaneConsoleTray")) != nullptr; }, 30s));
  HWND window = nullptr;
  ASSERT_TRUE(testing::Eventually(
      [&] { return (window = FindWindowOf(console.Pid(), L"CorvaneConsoleWindow")) != nullptr; },
      30s));
  DWORD_PTR answer = 0;
  ASSERT_NE(SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000,
                                &answer),
            0);
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the console does not hold up a logoff";
  ASSERT_NE(
      SendMessageTimeoutW(tray, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer),
      0);
  EXPECT_FALSE(IsWindowVisible(window)) << "hidden before the handler returned";
  EXPECT_EQ(ExitWithin(console, 10s), std::optional<std::int64_t>(0));
}

TEST_F(ConsoleWindow, TheProgramCarriesItsIconAsAResource) {
  HMODULE exe = LoadLibraryExW(Widen(testing::NativeBuildPath(CONSOLE_PATH)).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr);
  // Every size the window and tray ask for, each from its own image.
  for (int size : {16, 32, 48, 256}) {
    auto icon = static_cast<HICON>(
        LoadImageW(exe, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);
    EXPECT_EQ(bitmap.bmHeight, size);
    EXPECT_EQ(bitmap.bmBitsPixel, 32);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
  FreeLibrary(exe);
}

// The console's dialog (titled as the window) once it shows.
HWND WaitForDialog(int pid) {
  HWND dialog = nullptr;
  testing::Eventually(
      [&] {
        dialog = FindWindowOf(pid, L"#32770", L"Corvane 控制台");
        return dialog != nullptr && IsWindowVisible(dialog);
      },
      30s);
  return dialog;
}

TEST_F(ConsoleWindow, WithoutARuntimeTheConsoleOffersBrowserMode) {
  testing::UnregisterWebView2();

  // Declined: the run ends with status 1 and names what is missing.
  platform::Process declined = Start();
  HWND dialog = WaitForDialog(declined.Pid());
  ASSERT_NE(dialog, nullptr);
  PostMessageW(dialog, WM_COMMAND, IDNO, 0);
  EXPECT_EQ(ExitWithin(declined, 20s), std::optional<std::int64_t>(1));
  EXPECT_TRUE(Contains(testing::ReadFile(dir_.File("console.out")), "0x80070002"));

  // Accepted: browser mode serves the page at the printed address.
  fs::remove(dir_.File("console.out"));
  platform::Process accepted = Start({"--no-open"});
  dialog = WaitForDialog(accepted.Pid());
  ASSERT_NE(dialog, nullptr);
  PostMessageW(dialog, WM_COMMAND, IDYES, 0);
  std::string url;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        const std::string out = testing::ReadFile(dir_.File("console.out"));
        const std::size_t at = out.find("http://127.0.0.1:");
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
        url = out.substr(at, out.find('\n', at) - at);
        return true;
      },
      20s));
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  platform::HttpClientOptions direct;
  direct.useProxy = false;
  auto page = platform::HttpClient(direct).Send(request);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(Contains(page->body, "<html")) << page->body.substr(0, 200);
}

}  // namespace
}  // namespace corvane::console
