/*
 * Writes bytes and numbers as lower-case hex and decodes percent-escapes, whose digits may be of
 * either case.
 */
#include "base/hex.hpp"

namespace corvane {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string Hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string HexNumber(std::uint32_t v) {
  std::string out;
  // Runs at least once, so 0 gives "0"; 0x1f gives "1f", where HexNumber8 gives "0000001f".
  do {
    out.insert(out.begin(), kDigits[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  return out;
}

std::string HexNumber8(std::uint32_t v) {
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xf];
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decoding never fails: a '%' without two hex digits after it, as in "%4" or "%zz", is kept as it
// stands. "%41" becomes 4 * 16 + 1 = 65, 'A'.
std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace corvane
