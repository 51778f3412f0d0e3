#pragma once
// Lower-case hexadecimal text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Two digits per byte, high digit first: {0x0a, 0xff} is "0aff".
std::string Hex(const unsigned char* bytes, std::size_t n);

// A number without leading zeros ("%x"): 0 is "0", 0x1f is "1f".
std::string HexNumber(std::uint32_t v);

// A number in exactly eight digits ("%08x"), as status codes are shown.
std::string HexNumber8(std::uint32_t v);

// The text with its %XX escapes decoded; a malformed escape stays as it is.
// With `plusIsSpace` (a form's or a query's encoding) '+' is a space.
std::string PercentDecode(std::string_view s, bool plusIsSpace = false);

}  // namespace corvane
