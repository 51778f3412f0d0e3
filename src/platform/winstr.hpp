#pragma once
// UTF-8 <-> UTF-16 for Windows API calls. Windows builds only.

#include <string>
#include <string_view>

namespace corvane::platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The system's message text for a Windows error code, without trailing line breaks.
std::string WinErrorText(unsigned long code);

}  // namespace corvane::platform
