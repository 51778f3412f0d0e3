/*
 * Runs the registry and port probes against the real machine. Each test seeds values under
 * HKEY_LOCAL_MACHINE through SeededValue, whose destructor puts the old state back, then calls the
 * code under test and compares. The writes need rights to that hive and affect the whole machine
 * while a test runs, so tests that seed the same value must not run at the same time.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/rdpcheck/rdpcheck.hpp"
#include "platform/net/tcp.hpp"
#include "platform/winstr.hpp"

namespace corvane::rdpcheck {
namespace {

using namespace std::chrono_literals;

const std::wstring kVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const std::wstring kTerminalKey = L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server";

// One value under HKEY_LOCAL_MACHINE that a test sets or removes; what was
// there before (the value, or its absence, and the key's absence) is put back
// at the end.
class SeededValue {
 public:
  // Keeps a copy of the value's type and bytes before a test can change them. The handle stays
  // open for the object's life, since later changes and the restoring go through it.
  SeededValue(std::wstring key, std::wstring name)
      : keyPath_(std::move(key)), name_(std::move(name)) {
    keyExisted_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath_.c_str(), 0, KEY_ALL_ACCESS, &key_) ==
                  ERROR_SUCCESS;
    if (!keyExisted_) {
      EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key_, nullptr),
                ERROR_SUCCESS);
    }
    DWORD size = 0;
    // The first query passes no buffer and only learns the size and type; the second fills a
    // buffer of that size.
    if (RegQueryValueExW(key_, name_.c_str(), nullptr, &savedType_, nullptr, &size) ==
        ERROR_SUCCESS) {
      saved_.emplace(size);
      RegQueryValueExW(key_, name_.c_str(), nullptr, &savedType_, saved_->data(), &size);
    }
  }
  ~SeededValue() {
    // The saved type goes back with the bytes, so a REG_DWORD that a test replaced by text ends as
    // a REG_DWORD again.
    if (saved_) {
      RegSetValueExW(key_, name_.c_str(), 0, savedType_, saved_->data(),
                     static_cast<DWORD>(saved_->size()));
    } else {
      RegDeleteValueW(key_, name_.c_str());
    }
    RegCloseKey(key_);
    if (!keyExisted_) RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath_.c_str());
  }
  // A copy would restore the value and close the same handle a second time.
  SeededValue(const SeededValue&) = delete;
  SeededValue& operator=(const SeededValue&) = delete;

  void Text(const std::wstring& text) {
    // The size is in bytes and includes the terminating null: L"Core" takes (4 + 1) * 2 = 10.
    Set(REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }
  void Dword(DWORD v) { Set(REG_DWORD, &v, sizeof v); }
  void Qword(std::uint64_t v) { Set(REG_QWORD, &v, sizeof v); }
  void Remove() { RegDeleteValueW(key_, name_.c_str()); }
  void Set(DWORD type, const void* data, size_t size) {
    ASSERT_EQ(RegSetValueExW(key_, name_.c_str(), 0, type, static_cast<const BYTE*>(data),
                             static_cast<DWORD>(size)),
              ERROR_SUCCESS);
  }

 private:
  std::wstring keyPath_, name_;
  HKEY key_ = nullptr;
  bool keyExisted_ = false;
  DWORD savedType_ = 0;
  // Nothing means the value was absent; an empty vector means it was there with no bytes.
  std::optional<std::vector<BYTE>> saved_;
};

TEST(RdpCheckWindows, EditionIsReadFromTheRegistry) {
  SeededValue edition(kVersionKey, L"EditionID");
  struct Case {
    std::function<void()> seed;
    std::string id;
    bool home;
  };
  // The lambdas only run in the loop below, one row after another on the same value. Both REG_SZ
  // and REG_EXPAND_SZ count as text, while an integer reads as "Unknown".
  const Case cases[] = {
      {[&] { edition.Text(L"Core"); }, "Core", true},
      {[&] { edition.Text(L"Core N"); }, "Core N", true},
      {[&] { edition.Text(L"CoreN"); }, "CoreN", false},
      {[&] { edition.Text(L"Professional"); }, "Professional", false},
      {[&] { edition.Text(L""); }, "Unknown", false},
      {[&] { edition.Remove(); }, "Unknown", false},
      {[&] { edition.Dword(4); }, "Unknown", false},
      {[&] {
         std::wstring t = L"Home";
         edition.Set(REG_EXPAND_SZ, t.c_str(), (t.size() + 1) * sizeof(wchar_t));
       },
       "Home", true},
  };
  for (const auto& c : cases) {
    c.seed();
    EXPECT_EQ(editionID(), c.id);
    EXPECT_EQ(isHomeEdition(editionID()), c.home) << c.id;
  }
}

TEST(RdpCheckWindows, DeniedOnlyByANonZeroInteger) {
  SeededValue deny(kTerminalKey, L"fDenyTSConnections");
  struct Case {
    std::function<void()> seed;
    bool denied;
    const char* what;
  };
  // Either integer width counts, but the text "1" does not, so that row expects false.
  const Case cases[] = {
      {[&] { deny.Dword(1); }, true, "dword 1"},   {[&] { deny.Dword(0); }, false, "dword 0"},
      {[&] { deny.Qword(2); }, true, "qword 2"},   {[&] { deny.Remove(); }, false, "absent"},
      {[&] { deny.Text(L"1"); }, false, "text 1"},
  };
  for (const auto& c : cases) {
    c.seed();
    EXPECT_EQ(fDenyTSConnections(), c.denied) << c.what;
  }
}

TEST(RdpCheckWindows, CheckExplainsAClosedPort) {
  SeededValue edition(kVersionKey, L"EditionID");
  SeededValue deny(kTerminalKey, L"fDenyTSConnections");
  // Bound but not listening, the port refuses the probe and stays reserved until Listen opens it
  // below.
  auto port = platform::TcpListener::Bind("127.0.0.1", 3389);
  for (int i = 0; i < 20 && !port; ++i) {
    std::this_thread::sleep_for(250ms);
    port = platform::TcpListener::Bind("127.0.0.1", 3389);
  }
  if (!port) GTEST_SKIP() << "port 3389 is in use here: " << port.error().Text();

  edition.Text(L"Core");
  deny.Dword(1);
  Result home = Check();
  EXPECT_FALSE(home.available);
  EXPECT_TRUE(home.homeEdition);
  EXPECT_TRUE(home.denied);
  EXPECT_EQ(home.detail, "Core 版 Windows 不含 RDP 服务端,本机仅可作为控制端");

  // The denied setting is still 1 here, so changing the edition alone moves the answer from the
  // home sentence to the denied one; setting it to 0 then brings out the port advice.
  edition.Text(L"Professional");
  EXPECT_EQ(Check().detail, "远程桌面已被系统设置禁用;「设置 → 系统 → 远程桌面」开启后即可被控");
  deny.Dword(0);
  EXPECT_EQ(Check().detail, "3389 未监听:远程桌面服务未运行;重启 TermService 或检查系统配置");

  edition.Text(L"Core");
  ASSERT_TRUE(port->Listen(16).has_value());
  Result open = Check();
  EXPECT_TRUE(open.available);
  EXPECT_TRUE(open.listening);
  EXPECT_EQ(open.edition, "Core");
  EXPECT_EQ(open.detail, "RDP 服务端可用(127.0.0.1:3389 监听中)");
}

}  // namespace
}  // namespace corvane::rdpcheck
