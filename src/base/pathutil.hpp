#pragma once
// Lexical path handling in the platform's style: joining, cleaning (redundant
// and trailing separators, "." and ".." removed), directory part, slashes.
// Both styles are available on every platform so the rules are tested on both.

#include <string>
#include <string_view>

namespace corvane::pathutil {

enum class Style { Posix, Windows };

#ifdef _WIN32
inline constexpr Style kNative = Style::Windows;
#else
inline constexpr Style kNative = Style::Posix;
#endif

std::string Clean(std::string_view path, Style style = kNative);
// Joins the non-empty parts with the separator and cleans the result.
std::string Join(std::string_view a, std::string_view b, Style style = kNative);
// Everything but the last element, cleaned ("." when there is none).
std::string Dir(std::string_view path, Style style = kNative);
// The last element.
std::string Base(std::string_view path, Style style = kNative);
bool IsAbs(std::string_view path, Style style = kNative);
// Every backslash turned into a forward slash.
std::string ToSlash(std::string_view path);

}  // namespace corvane::pathutil
