/*
 * Writes values of several types into a scratch key and reads them back through the public
 * functions. The cases pair values a reader must return with ones it must refuse: another type, a
 * missing value, a missing key. Creating the key under HKEY_LOCAL_MACHINE normally needs
 * administrator rights.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>

#include "platform/secrets/random.hpp"
#include "platform/session/registry.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
namespace {

// A scratch key under HKEY_LOCAL_MACHINE, removed with its values afterwards.
class ScratchKey {
 public:
  ScratchKey() : path_("SOFTWARE\\CorvaneTest-" + RandomHex(6)) {
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Widen(path_).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  ~ScratchKey() {
    RegCloseKey(key_);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, Widen(path_).c_str());
  }
  const std::string& Path() const { return path_; }

  // A failed ASSERT leaves only this helper; the test that called it runs on.
  void Set(const std::string& name, DWORD type, const void* data, size_t size) {
    ASSERT_EQ(RegSetValueExW(key_, Widen(name).c_str(), 0, type, static_cast<const BYTE*>(data),
                             static_cast<DWORD>(size)),
              ERROR_SUCCESS);
  }
  void SetText(const std::string& name, DWORD type, const std::wstring& text) {
    // The added 1 stores the terminating zero too, so an empty text takes 2 bytes.
    Set(name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }

 private:
  std::string path_;
  HKEY key_ = nullptr;
};

TEST(Registry, ReadsTextAndIntegerValuesOfTheirOwnTypes) {
  ScratchKey key;
  key.SetText("sz", REG_SZ, L"Professional");
  key.SetText("expand", REG_EXPAND_SZ, L"%SystemRoot%\\x");
  key.SetText("chinese", REG_SZ, L"\u4E13\u4E1A\u7248");
  key.SetText("empty", REG_SZ, L"");
  // Four characters, 8 bytes, without the terminating zero that SetText would add.
  key.Set("unterminated", REG_SZ, L"Core", 4 * sizeof(wchar_t));
  DWORD one = 1;
  // Needs more than 32 bits: a reader that cut it to a DWORD would return 2.
  std::uint64_t big = 0x100000002ull;
  key.Set("dword", REG_DWORD, &one, sizeof one);
  key.Set("qword", REG_QWORD, &big, sizeof big);
  // Same four bytes as "dword", so only the type can make the integer reader refuse it.
  key.Set("binary", REG_BINARY, &one, sizeof one);
  key.SetText("numberAsText", REG_SZ, L"1");

  EXPECT_EQ(MachineRegistryText(key.Path(), "sz"), "Professional");
  EXPECT_EQ(MachineRegistryText(key.Path(), "expand"), "%SystemRoot%\\x");
  EXPECT_EQ(MachineRegistryText(key.Path(), "chinese"), "专业版");
  EXPECT_EQ(MachineRegistryText(key.Path(), "empty"), "");
  EXPECT_EQ(MachineRegistryText(key.Path(), "unterminated"), "Core");
  EXPECT_EQ(MachineRegistryText(key.Path(), "dword"), std::nullopt);
  EXPECT_EQ(MachineRegistryText(key.Path(), "missing"), std::nullopt);
  EXPECT_EQ(MachineRegistryText(key.Path() + "\\NoSuchKey", "sz"), std::nullopt);

  EXPECT_EQ(MachineRegistryInteger(key.Path(), "dword"), 1u);
  EXPECT_EQ(MachineRegistryInteger(key.Path(), "qword"), 0x100000002ull);
  EXPECT_EQ(MachineRegistryInteger(key.Path(), "binary"), std::nullopt);
  EXPECT_EQ(MachineRegistryInteger(key.Path(), "numberAsText"), std::nullopt);
  EXPECT_EQ(MachineRegistryInteger(key.Path(), "missing"), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
