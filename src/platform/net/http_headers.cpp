/*
 * Compares names without regard to ASCII case and, on top of that, finds and replaces header
 * fields, each time in a linear pass over the stored list.
 */
#include "platform/net/http_headers.hpp"

#include <algorithm>

namespace corvane::platform {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void HttpHeaders::Set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldAscii(f.first, name); });
  Add(std::move(name), std::move(value));
}

const std::string* HttpHeaders::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    // Points into the list itself, so a later Add or Set can leave it dangling.
    if (EqualFoldAscii(f.first, name)) return &f.second;
  }
  return nullptr;
}

}  // namespace corvane::platform
