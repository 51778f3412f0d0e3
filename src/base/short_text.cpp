#include "base/short_text.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace corvane {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string ShortText(std::string_view text, std::size_t max) {
  max = std::max(max, kEllipsis.size());
  std::string out;
  std::size_t keep = 0;  // where a cut ends: after the last piece that leaves room for "…"
  // Each piece is one character or one escape, never split.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    while (i + n < text.size() && n < 4 && Continuation(static_cast<unsigned char>(text[i + n]))) {
      ++n;
    }
    log::AppendEscaped(out, text.substr(i, n));
    i += n;
    if (out.size() <= max - kEllipsis.size()) keep = out.size();
    if (out.size() > max) {
      out.resize(keep);
      return out += kEllipsis;
    }
  }
  return out;
}

}  // namespace corvane
