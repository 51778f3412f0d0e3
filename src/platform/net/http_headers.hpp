#pragma once
// An ordered list of HTTP header fields; names compare without regard to case.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform {

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  // The first value of the name, or nullptr.
  const std::string* Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace corvane::platform
