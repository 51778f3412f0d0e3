#pragma once
// The characters Debian 12's toml++ (3.3) cannot be trusted with. It asks of
// some non-ASCII characters whether they are white space by a table that has
// no answer for them (U+00A1..U+0499, U+2C5E..U+3057 but U+3000,
// U+FB26..U+FEFE), which is undefined behaviour. It asks only in some places:
// outside strings and comments, where no non-ASCII character is valid TOML
// (a value's word, which it reads on across quotes, included); right after a
// backslash in a multi-line basic string; and where it skips blanks and line
// ends after a line-ending backslash there.

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::frpccheck::detail {

struct Unreadable {
  std::size_t offset;  // in the text, in bytes
  char32_t character;
};

// The first such character in a place where toml++ would ask about it, or
// nothing. Where toml++ would stop at an error first (bytes that are not
// UTF-8, a line end in a single-line string) the search ends.
std::optional<Unreadable> FindUnreadable(std::string_view text);

}  // namespace corvane::frpccheck::detail
