/*
 * Splits two dotted version texts into numbers and compares them from the left, with no answer if
 * either text is malformed.
 */
#include "console/shell/webview2_version.hpp"

#include <vector>

namespace corvane::console {
namespace {

std::optional<std::vector<long>> Parts(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<long> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('.', begin), text.size());
    const std::string_view part = text.substr(begin, end - begin);
    // Nine digits reach at most 999999999, which fits a 32-bit long.
    if (part.empty() || part.size() > 9) return std::nullopt;
    long value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    parts.push_back(value);
    // After a trailing dot, end is still short of the size, so one more, empty part is read and
    // refused.
    if (end == text.size()) return parts;
    begin = end + 1;
  }
}

}  // namespace

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  std::optional<std::vector<long>> x = Parts(a), y = Parts(b);
  if (!x || !y) return std::nullopt;
  for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    const long p = i < x->size() ? (*x)[i] : 0;
    const long q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

}  // namespace corvane::console
