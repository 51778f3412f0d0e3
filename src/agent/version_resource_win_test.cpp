// The agent program's file properties, read as Explorer reads them: the
// version the program reports.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "common/meta/meta.hpp"
#include "platform/winstr.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::agent {
namespace {

// Compares both places where the resource holds a version, the binary numbers and the strings,
// with meta::kVersion, so neither can fall behind.
TEST(VersionResource, AgentCarriesTheProductVersion) {
  const std::wstring path = platform::Widen(testing::NativeBuildPath(AGENT_PATH));
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  // VerQueryValueW returns pointers into info rather than copies, so the buffer must outlive fixed
  // and text.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // Each 32-bit field packs two 16-bit parts: 0x00010002 in MS and 0x00030000 in LS give "1.2.3".
  // The fourth part, the low word of LS, is not compared.
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, meta::kVersion);

  for (const wchar_t* name : {L"ProductVersion", L"FileVersion"}) {
    wchar_t* text = nullptr;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    ASSERT_TRUE(VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(platform::Narrow(text), meta::kVersion) << platform::Narrow(name);
  }
}

}  // namespace
}  // namespace corvane::agent
