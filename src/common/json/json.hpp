#pragma once
// The product's JSON wire format.
//
// Writing: members in declared order, compact output (or indented by two
// blanks for the endpoint, identity and console files), "<", ">", "&" as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd, times
// as RFC 3339 (a year outside 0..9999 fails), integers in decimal.
//
// Reading: a member matches its field by exact name first, else without
// regard to letter case (Unicode simple folding: for ASCII names that is ASCII
// case plus the long s and the Kelvin sign); unknown members are ignored; a
// later duplicate wins; null leaves a plain field as it was and empties an
// optional one; an integer field takes only a number without fraction or
// exponent that fits, a bool only true/false, a text only a string (invalid
// UTF-8 becomes U+FFFD), a time only RFC 3339 text; any other value fails the
// whole decode, leaving the record as it was. A list takes an array, null
// gives an empty list. Nesting deeper than kMaxDepth is refused with an error,
// never a crash. Field tables: fields.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "common/json/time.hpp"

namespace corvane::json {

inline constexpr int kMaxDepth = 256;

// A parsed JSON value. Object members keep document order and duplicates.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  // Declared, not implicit: clang then need not complete std::pair<std::string,
  // Value> while it is still working out whether Value is default-constructible.
  Value() = default;
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: the decoded text; Number: the literal as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// Whole document: only white space may follow the value. Empty input fails.
Result<Value> Parse(std::string_view text);
// First value only: whatever follows a complete first value is not looked at.
Result<Value> ParseFirst(std::string_view text);

// Streaming writer. Indent 0 writes compact JSON; indent n writes one member or
// element per line, n blanks per level, no trailing line feed.
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) {}
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view text);
  void Int(std::int64_t v);
  // A number literal written as given; the caller vouches for its syntax.
  void Number(std::string_view literal);
  void Bool(bool v);
  void Null();
  Status TimeValue(const Time& t);
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();
  std::string out_;
  int indent_;
  // One entry per open container: number of entries written so far.
  std::vector<int> counts_;
  bool afterKey_ = false;
};

// A JSON string literal with the wire format's escaping, quotes included.
std::string Quote(std::string_view text);

// Writes a parsed value back: members in their order (duplicates kept),
// numbers as their literal text.
void WriteValue(Writer& w, const Value& v);

}  // namespace corvane::json
