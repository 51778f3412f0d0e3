/*
 * Supports JSON record decoding with case-insensitive member names, range-checked integers and the
 * wording of type mismatches.
 */
#include "common/json/fields.hpp"

#include <charconv>

namespace corvane::json::detail {

std::string DescribeValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::Number:
      return "number " + v.text;
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "value";
}

// A number 5 with kind "string" and where "jwt" gives "json: cannot decode number 5 into string
// jwt"; an empty where drops the last word.
std::unexpected<Error> Mismatch(const Value& v, std::string_view kind, std::string_view where) {
  std::string text = "json: cannot decode " + DescribeValue(v) + " into ";
  text.append(kind);
  if (!where.empty()) (text += ' ').append(where);
  return Fail(std::move(text));
}

bool ParseInteger(std::string_view literal, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  // Only plain integer literals pass: 1.0 and 1e3 are refused although their values are whole.
  if (literal.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t v = 0;
  const char* end = literal.data() + literal.size();
  auto [ptr, ec] = std::from_chars(literal.data(), end, v);
  // Overflow, leftover characters and values outside lo to hi all fail, and out is then left
  // untouched.
  if (ec != std::errc() || ptr != end || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool EqualFoldName(std::string_view name, std::string_view key) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t k = 0;
  for (char c : name) {
    if (k >= key.size()) return false;
    const char want = lower(c);
    // The only characters outside ASCII whose case folding reaches an ASCII
    // letter: LATIN SMALL LETTER LONG S (s) and KELVIN SIGN (k).
    if (want == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else if (want == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
    } else if (lower(key[k]) == want) {
      ++k;
    } else {
      return false;
    }
  }
  // Bytes left in key mean it is longer than name: "port" does not match "ports".
  return k == key.size();
}

}  // namespace corvane::json::detail
