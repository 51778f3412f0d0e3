#include "common/json/json.hpp"

#include <charconv>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/json/utf8.hpp"

namespace corvane::json {
namespace {

// ---------------------------------------------------------------------------
// Input preparation.
//
// nlohmann's lexer refuses invalid UTF-8 and unpaired surrogate escapes inside
// strings, and turns number literals into binary values (failing on ones that
// overflow a double). Our wire format instead reads invalid UTF-8 and unpaired
// surrogates as U+FFFD and keeps every number's literal text so that integer
// fields can judge it. So before nlohmann sees the text:
//   - invalid UTF-8 inside strings becomes U+FFFD, one per offending byte;
//   - an unpaired \uD800..\uDFFF escape becomes \ufffd (same length);
//   - every well-formed number token outside strings is replaced by "0" padded
//     with blanks to its length, and its literal is queued for the SAX handler,
//     which receives the numbers in document order;
//   - a NUL byte outside strings becomes another byte that is just as invalid.
// Malformed tokens are left untouched so that nlohmann reports them.

struct Prepared {
  std::string text;
  std::vector<std::string> numbers;
  // Offsets in text where a single input byte became three (U+FFFD).
  std::vector<std::size_t> grown;

  // The input offset of an offset into text.
  std::size_t InputOffset(std::size_t pos) const {
    std::size_t shift = 0;
    for (std::size_t g : grown) {
      if (g + 3 <= pos) shift += 2;
    }
    return pos - shift;
  }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number token at s[i] (maximal munch, as a JSON lexer
// reads it), or 0 when the characters there do not form a number.
std::size_t NumberLength(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !IsDigit(s[i])) return 0;
  if (s[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i - start;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at s[i], or -1 when there is none.
long Escape4(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsHighSurrogate(long v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(long v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Copies one escape sequence starting at the backslash s[i]; returns its length.
std::size_t CopyEscape(std::string_view s, std::size_t i, std::string& out) {
  long v = Escape4(s, i);
  if (v < 0) {  // a short escape, or a malformed one nlohmann will report
    std::size_t n = i + 1 < s.size() ? 2 : 1;
    out.append(s.substr(i, n));
    return n;
  }
  if (IsHighSurrogate(v) && IsLowSurrogate(Escape4(s, i + 6))) {
    out.append(s.substr(i, 12));
    return 12;
  }
  if (IsHighSurrogate(v) || IsLowSurrogate(v)) {
    out.append("\\ufffd");
  } else {
    out.append(s.substr(i, 6));
  }
  return 6;
}

Prepared Prepare(std::string_view in) {
  Prepared p;
  p.text.reserve(in.size() + 16);
  bool inString = false;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (!inString) {
      if (c == '-' || IsDigit(c)) {
        std::size_t n = NumberLength(in, i);
        if (n == 0) {  // nlohmann stops with a syntax error here
          p.text.append(in.substr(i));
          break;
        }
        p.numbers.emplace_back(in.substr(i, n));
        p.text += '0';
        p.text.append(n - 1, ' ');
        i += n;
        continue;
      }
      if (c == '"') inString = true;
      // nlohmann reads a NUL byte as the end of the input; to us it is just
      // a character that cannot stand outside a string.
      p.text += c == '\0' ? '\x01' : c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      p.text += c;
      ++i;
    } else if (c == '\\') {
      i += CopyEscape(in, i, p.text);
    } else if (static_cast<unsigned char>(c) < 0x80) {
      p.text += c;
      ++i;
    } else if (std::size_t n = utf8::SequenceLength(in, i); n > 0) {
      p.text.append(in.substr(i, n));
      i += n;
    } else {
      p.grown.push_back(p.text.size());
      p.text.append(utf8::kReplacement);
      ++i;
    }
  }
  return p;
}

// ---------------------------------------------------------------------------
// SAX handler building a Value tree with an explicit stack, refusing nesting
// deeper than kMaxDepth.

class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit Builder(std::vector<std::string>& numbers) : numbers_(numbers) {}

  bool null() { return Add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return Add(std::move(v));
  }
  bool number_integer(number_integer_t) { return Number(); }
  bool number_unsigned(number_unsigned_t) { return Number(); }
  bool number_float(number_float_t, const string_t&) { return Number(); }
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return Add(std::move(v));
  }
  bool binary(binary_t&) { return false; }  // never produced by JSON text
  bool start_object(std::size_t) { return Open(Value::Kind::Object); }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value::Kind::Array); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) {
    errorPosition_ = position;
    return false;
  }

  bool depthExceeded() const { return depthExceeded_; }
  bool complete() const { return complete_; }
  std::size_t errorPosition() const { return errorPosition_; }
  Value Take() { return std::move(root_); }

 private:
  struct Frame {
    Value value;
    std::string key;
  };

  bool Number() {
    if (next_ >= numbers_.size()) return false;  // cannot happen: one literal per token
    Value v;
    v.kind = Value::Kind::Number;
    v.text = std::move(numbers_[next_++]);
    return Add(std::move(v));
  }

  bool Open(Value::Kind kind) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      depthExceeded_ = true;
      return false;
    }
    stack_.emplace_back();
    stack_.back().value.kind = kind;
    return true;
  }

  bool Close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return Add(std::move(v));
  }

  bool Add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      complete_ = true;
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind == Value::Kind::Array) {
      top.value.items.push_back(std::move(v));
    } else {
      top.value.members.emplace_back(std::move(top.key), std::move(v));
    }
    return true;
  }

  std::vector<std::string>& numbers_;
  std::size_t next_ = 0;
  std::vector<Frame> stack_;
  Value root_;
  bool complete_ = false;
  bool depthExceeded_ = false;
  std::size_t errorPosition_ = 0;
};

// A byte as a syntax error shows it: quoted as a character literal, a byte of
// 0x80 and above read as the Latin-1 character of that value.
std::string ShowCharacter(std::string_view s, std::size_t i) {
  static const char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(s[i]);
  std::string out = "'";
  switch (c) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
      } else if (c < 0x80) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else if (c <= 0xA0 || c == 0xAD) {  // not printable
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  out += '\'';
  return out;
}

constexpr std::string_view kWhiteSpace = " \t\r\n";

bool OnlyWhiteSpace(std::string_view s) {
  return s.find_first_not_of(kWhiteSpace) == std::string_view::npos;
}

// Where the first value of s ends, s being known to begin with a complete,
// well-formed value (after optional white space).
std::size_t EndOfFirstValue(std::string_view s) {
  std::size_t i = s.find_first_not_of(kWhiteSpace);
  switch (s[i]) {
    case 't':
    case 'n':
      return i + 4;
    case 'f':
      return i + 5;
    case '"':
    case '{':
    case '[':
      break;
    default:
      return i + NumberLength(s, i);
  }
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

Result<Value> ParseText(std::string_view text, bool whole) {
  // nlohmann skips a leading byte order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail("invalid character " + ShowCharacter(text, 0) + " looking for beginning of value");
  }
  Prepared p = Prepare(text);
  Builder builder(p.numbers);
  const bool ok = nlohmann::json::sax_parse(p.text.begin(), p.text.end(), &builder,
                                            nlohmann::json::input_format_t::json, whole, false);
  if (ok) return builder.Take();
  if (builder.depthExceeded()) return Fail("exceeded max depth");
  const std::size_t pos = builder.errorPosition();  // characters read, the offending one included
  if (builder.complete()) {  // something other than white space follows the value
    const std::size_t next = text.find_first_not_of(kWhiteSpace, EndOfFirstValue(text));
    if (next != std::string_view::npos) {
      return Fail("invalid character " + ShowCharacter(text, next) + " after top-level value");
    }
  }
  if (pos == 0 || pos > p.text.size()) {
    if (whole) return Fail("unexpected end of JSON input");
    return Fail(OnlyWhiteSpace(text) ? "EOF" : "unexpected EOF");
  }
  const std::size_t offset = p.InputOffset(pos - 1);
  return Fail("invalid character " + ShowCharacter(text, offset) + " at offset " +
              std::to_string(offset));
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8::SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseText(text, true); }

Result<Value> ParseFirst(std::string_view text) { return ParseText(text, false); }

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

void Writer::Newline() {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(static_cast<std::size_t>(indent_) * counts_.size(), ' ');
}

void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back() > 0) out_ += ',';
  Newline();
  ++counts_.back();
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  counts_.push_back(0);
}

void Writer::EndObject() {
  const int n = counts_.back();
  counts_.pop_back();
  if (n > 0) Newline();
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  counts_.push_back(0);
}

void Writer::EndArray() {
  const int n = counts_.back();
  counts_.pop_back();
  if (n > 0) Newline();
  out_ += ']';
}

void Writer::Key(std::string_view name) {
  if (counts_.back() > 0) out_ += ',';
  Newline();
  ++counts_.back();
  AppendQuoted(out_, name);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text);
}

void Writer::Int(std::int64_t v) {
  BeforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 characters always hold an int64
  out_.append(buf, end);
}

void Writer::Number(std::string_view literal) {
  BeforeValue();
  out_.append(literal);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

Status Writer::TimeValue(const Time& t) {
  Result<std::string> text = FormatRFC3339(t);
  if (!text) return Fail(Error::Wrap("json: cannot encode time", text.error()));
  String(*text);
  return {};
}

void WriteValue(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      w.Null();
      break;
    case Value::Kind::Bool:
      w.Bool(v.boolean);
      break;
    case Value::Kind::Number:
      w.Number(v.text);
      break;
    case Value::Kind::String:
      w.String(v.text);
      break;
    case Value::Kind::Array:
      w.BeginArray();
      for (const Value& item : v.items) WriteValue(w, item);
      w.EndArray();
      break;
    case Value::Kind::Object:
      w.BeginObject();
      for (const auto& [name, member] : v.members) {
        w.Key(name);
        WriteValue(w, member);
      }
      w.EndObject();
      break;
  }
}

}  // namespace corvane::json
