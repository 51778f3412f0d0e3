/*
 * Converts between bytes and base64 by way of 24-bit groups: three bytes fill one group, which is
 * read as four 6-bit indexes. Encode pads a short last group with '='; Decode accepts just the
 * text Encode would produce, so each byte string has a single valid form. Empty input gives an
 * empty string both ways.
 */
#include "base/base64.hpp"

namespace corvane::base64 {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = bytes.size() - i;
  if (left == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (left == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is looked for in the last group alone; a '=' anywhere else reaches Index and is
    // refused. "Z===" counts as two pads, and its second character then fails.
    if (last && text[i + 3] == '=') pad = (text[i + 2] == '=') ? 2 : 1;
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int idx = 0;
      if (k >= 4 - static_cast<size_t>(pad)) {
        if (text[i + k] != '=') return std::nullopt;
      } else {
        idx = Index(text[i + k]);
        if (idx < 0) return std::nullopt;
      }
      // A pad shifts in six zero bits, so v is 24 bits wide in every case: "Zg==" gives 0x660000,
      // whose top byte is 'f'.
      v = (v << 6) | static_cast<unsigned>(idx);
    }
    // Unused bits of the last quantum must be zero (canonical form).
    if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return std::nullopt;
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace corvane::base64
