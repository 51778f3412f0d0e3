// The runtime loader against a stand-in runtime library registered the way
// the WebView2 Runtime's installer registers itself.

#include "console/shell/webview2_loader_win.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "platform/winstr.hpp"
#include "support/lib/testdir.hpp"
#include "support/lib/webview2_registration.hpp"

namespace corvane::console {
namespace {

using testing::kWebView2Clients;
using testing::kWebView2ClientState;

void SetText(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  ASSERT_TRUE(testing::SetWebView2Value(root, key, name, value));
}

// A runtime folder "<dir>\Application\<version>" holding the stand-in
// library where the real runtime keeps its own; the registrations are removed
// again at the end.
class WebView2Loader : public ::testing::Test {
 protected:
  // Clearing comes first because a registration left by a run that ended early would be found in
  // place of the test's own.
  void SetUp() override {
    testing::UnregisterWebView2();
    // The folder name doubles as the version most tests register, and it lies above the minimum of
    // 86.0.616.0.
    versionDir_ = dir_.Path() / "Application" / "99.0.1234.5";
    std::filesystem::create_directories(versionDir_ / "EBWebView" / "x64");
    std::filesystem::copy_file(testing::NativeBuildPath(FAKE_WEBVIEW2_PATH),
                               versionDir_ / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  }
  void TearDown() override { testing::UnregisterWebView2(); }

  std::wstring VersionDir() const { return versionDir_.wstring(); }
  // The "location" value names this folder, so the version still has to be added to reach the
  // library; the "EBWebView" value names the version folder directly.
  std::wstring ApplicationDir() const { return (dir_.Path() / "Application").wstring(); }
  std::wstring Library() const {
    return (versionDir_ / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll").wstring();
  }

  testing::TempDir dir_;
  std::filesystem::path versionDir_;
};

TEST_F(WebView2Loader, WithoutARegisteredRuntimeTheErrorIsFileNotFound) {
  Result<WebView2Runtime> r = FindWebView2Runtime();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));
  // ERROR_FILE_NOT_FOUND is 2, which HRESULT_FROM_WIN32 turns into 0x80070002.
  EXPECT_NE(r.error().Text().find("0x80070002"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("WebView2"), std::string::npos) << r.error().Text();
  EXPECT_EQ(kWebView2RuntimeNotFound, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(WebView2Loader, FindsTheRuntimeAsRegisteredPerMachineOrPerUser) {
  struct Case {
    const char* what;
    HKEY root;
    std::optional<std::wstring> version;  // "pv"; nothing: no such value
    bool folderInClientState;             // else "location" under Clients
    bool libraryThere;
    std::optional<std::string> scope;  // nothing: not found
  };
  for (const Case& c : std::vector<Case>{
           {"per user, folder in ClientState", HKEY_CURRENT_USER, L"99.0.1234.5", true, true,
            "per user"},
           {"per machine, location in Clients", HKEY_LOCAL_MACHINE, L"99.0.1234.5", false, true,
            "per machine"},
           {"folder in ClientState, no pv", HKEY_LOCAL_MACHINE, std::nullopt, true, true,
            "per machine"},
           {"location in Clients, no pv", HKEY_CURRENT_USER, std::nullopt, false, true,
            std::nullopt},
           {"uninstalled version", HKEY_CURRENT_USER, L"0.0.0.0", true, true, std::nullopt},
           {"empty version", HKEY_LOCAL_MACHINE, L"", true, true, std::nullopt},
           {"library missing", HKEY_CURRENT_USER, L"99.0.1234.5", true, false, std::nullopt},
       }) {
    // Each round starts without registrations, or a value from an earlier case under the other
    // root could be found.
    testing::UnregisterWebView2();
    if (c.version) SetText(c.root, kWebView2Clients, L"pv", *c.version);
    if (c.folderInClientState) {
      // The trailing backslash is deliberate: the later tests register the folder without one, so
      // both spellings are covered.
      SetText(c.root, kWebView2ClientState, L"EBWebView", VersionDir() + L"\\");
    } else {
      SetText(c.root, kWebView2Clients, L"location", ApplicationDir() + L"\\");
    }
    const std::filesystem::path library = Library();
    const std::filesystem::path aside = library.string() + ".aside";
    if (!c.libraryThere) std::filesystem::rename(library, aside);
    Result<WebView2Runtime> r = FindWebView2Runtime();
    // The library goes back before the first assertion, because a fatal failure leaves the test
    // and the following cases need the file.
    if (!c.libraryThere) std::filesystem::rename(aside, library);
    // Fatal, because the code below dereferences both optionals on the strength of their agreeing.
    ASSERT_EQ(r.has_value(), c.scope.has_value()) << c.what;
    if (!r) {
      EXPECT_NE(r.error().Text().find("0x80070002"), std::string::npos) << c.what;
      continue;
    }
    EXPECT_EQ(r->scope, *c.scope) << c.what;
    EXPECT_EQ(r->version, "99.0.1234.5") << c.what;
    // Compares the files themselves, so a different spelling of the same path still passes.
    EXPECT_TRUE(std::filesystem::equivalent(r->library, library)) << c.what;
  }
}

// A runtime older than the oldest the console works with is passed over for
// one that is recent enough, and named when there is no other.
TEST_F(WebView2Loader, ARuntimeOlderThanTheMinimumIsRefused) {
  // The folder is still named 99.0.1234.5, so the refusal shows that "pv" decides the version when
  // it is present.
  SetText(HKEY_LOCAL_MACHINE, kWebView2Clients, L"pv", L"80.0.361.111");
  SetText(HKEY_LOCAL_MACHINE, kWebView2ClientState, L"EBWebView", VersionDir());
  Result<WebView2Runtime> r = FindWebView2Runtime();
  ASSERT_FALSE(r);
  // Too old must be distinguishable from not installed.
  EXPECT_FALSE(r.error().Is(ErrorKind::NotFound));
  EXPECT_NE(r.error().Text().find("80.0.361.111 (per machine) is older than 86.0.616.0"),
            std::string::npos)
      << r.error().Text();

  // The old per-machine registration stays in place. A version equal to the minimum is accepted,
  // as it is not older.
  SetText(HKEY_CURRENT_USER, kWebView2Clients, L"pv", L"86.0.616.0");
  SetText(HKEY_CURRENT_USER, kWebView2ClientState, L"EBWebView", VersionDir());
  r = FindWebView2Runtime();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->scope, "per user");
  EXPECT_EQ(r->version, "86.0.616.0");
}

// Both registrations name the same version and folder, so only the scope tells which one was
// chosen.
TEST_F(WebView2Loader, PerMachineWinsOverPerUser) {
  SetText(HKEY_CURRENT_USER, kWebView2Clients, L"pv", L"99.0.1234.5");
  SetText(HKEY_CURRENT_USER, kWebView2ClientState, L"EBWebView", VersionDir());
  SetText(HKEY_LOCAL_MACHINE, kWebView2Clients, L"pv", L"99.0.1234.5");
  SetText(HKEY_LOCAL_MACHINE, kWebView2ClientState, L"EBWebView", VersionDir());
  Result<WebView2Runtime> r = FindWebView2Runtime();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->scope, "per machine");
}

// Records the completion the runtime delivers.
class EnvironmentDone final
    : public wv2::ComObject<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> {
 public:
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, wv2::ICoreWebView2Environment* env) override {
    result = hr;
    if (env != nullptr) {
      LPWSTR v = nullptr;
      // The text is copied out before the runtime's buffer is freed. If the call leaves v null,
      // CoTaskMemFree does nothing.
      if (SUCCEEDED(env->get_BrowserVersionString(&v))) version = platform::Narrow(v);
      CoTaskMemFree(v);
    }
    done = true;
    return S_OK;
  }

  bool done = false;
  // E_PENDING differs from both results the tests expect, so a handler that was never called
  // cannot pass for one that was.
  HRESULT result = E_PENDING;
  std::string version;
};

TEST_F(WebView2Loader, StartsTheEnvironmentThroughTheRuntimeLibrary) {
  SetText(HKEY_CURRENT_USER, kWebView2Clients, L"pv", L"99.0.1234.5");
  SetText(HKEY_CURRENT_USER, kWebView2ClientState, L"EBWebView", VersionDir());
  Result<WebView2Runtime> runtime = FindWebView2Runtime();
  ASSERT_TRUE(runtime) << runtime.error().Text();

  testing::EnvGuard env("FAKE_WEBVIEW2_LOG", dir_.File("runtime.log"));
  const std::wstring userData = (dir_.Path() / "user data").wstring();
  // Lives on the stack, which works because the test never releases the initial reference: the
  // count stays at 1 or more and "delete this" is not reached.
  EnvironmentDone done;
  // On a thread of its own, whose message queue goes with it. (The stand-in
  // runtime needs no COM apartment, and one would make wine start its
  // desktop process for the apartment's window.)
  std::thread([&] {
    Status st = CreateWebView2Environment(*runtime, userData, &done);
    EXPECT_TRUE(st) << st.error().Text();
    // Delivered from this thread's message loop, not during the call.
    EXPECT_FALSE(done.done);
    EXPECT_TRUE(testing::Eventually([&] {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      return done.done;
    }));
  }).join();
  // The join above orders the thread's writes before these reads, so the handler's plain fields
  // need no lock.
  EXPECT_EQ(done.result, S_OK);
  EXPECT_EQ(done.version, "fake-webview2");
  EXPECT_EQ(done.References(), 1u) << "the runtime keeps no reference to a finished handler";
  EXPECT_EQ(testing::ReadFile(dir_.File("runtime.log")),
            "environment " + platform::Narrow(userData) + "\n");
}

// The object the runtime delivers is asked for the environment's interface
// before anything uses it.
TEST_F(WebView2Loader, AnEnvironmentWithoutItsInterfaceIsNotHandedOn) {
  SetText(HKEY_CURRENT_USER, kWebView2Clients, L"pv", L"99.0.1234.5");
  SetText(HKEY_CURRENT_USER, kWebView2ClientState, L"EBWebView", VersionDir());
  Result<WebView2Runtime> runtime = FindWebView2Runtime();
  ASSERT_TRUE(runtime) << runtime.error().Text();

  testing::EnvGuard env("FAKE_WEBVIEW2_ENVIRONMENT", "foreign");
  EnvironmentDone done;
  std::thread([&] {
    ASSERT_TRUE(CreateWebView2Environment(*runtime, (dir_.Path() / "data").wstring(), &done));
    EXPECT_TRUE(testing::Eventually([&] {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      return done.done;
    }));
  }).join();
  EXPECT_EQ(done.result, E_NOINTERFACE);
  // Still empty, because Invoke reads the version only from an environment it was given.
  EXPECT_EQ(done.version, "");
  EXPECT_EQ(done.References(), 1u);
}

}  // namespace
}  // namespace corvane::console
