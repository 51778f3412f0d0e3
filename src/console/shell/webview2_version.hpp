#pragma once
// Versions of the Microsoft Edge WebView2 Runtime: dotted decimal numbers,
// "120.0.2210.91".

#include <optional>
#include <string_view>

namespace corvane::console {

// The oldest runtime the console works with: the first stable release
// (86.0.616.0), whose interfaces are the ones webview2_win.hpp declares.
inline constexpr const char* kMinimumWebView2Version = "86.0.616.0";

// Below zero, zero or above zero as `a` is older than, the same as or newer
// than `b`, compared number by number from the left; a missing number counts
// as 0 ("86.0" is "86.0.0.0"). Nothing when either text is not a version:
// empty, or a part that is not a decimal number of at most nine digits.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace corvane::console
