#include "common/frpccheck/unreadable.hpp"

#include <string>

#include "common/json/utf8.hpp"

namespace corvane::frpccheck::detail {
namespace {

bool Unclassifiable(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
         (c >= 0xFB26 && c <= 0xFEFE);
}

// The characters toml++ skips as blanks.
bool Blank(char32_t c) {
  return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 || c == 0x180E ||
         (c >= 0x2000 && c <= 0x200B) || c == 0x202F || c == 0x205F || c == 0x2060 || c == 0x3000 ||
         c == 0xFEFF;
}

// Follows the text as toml++ reads it: outside strings (at a key, at a value,
// in a value's word, after a value), in comments, in the four kinds of
// string. A value that is no string, array or table is a word to toml++: it
// reads on to a comma, a closing bracket, a '#' or a line end, asking about
// every character, so quotes in a word begin no string (blanks in it are
// taken to belong to it too, as a date's space before its time does). A word
// of a date, a space and one digit is read on past the character after that
// digit even when it ends words (DateSpaceDigit).
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  std::optional<Unreadable> Find() {
    for (std::size_t i = 0; i < text_.size();) {
      const std::size_t n = json::utf8::SequenceLength(text_, i);
      if (n == 0) return std::nullopt;
      const char32_t c = Decode(i, n);
      const std::size_t next = Step(c, i, i + n);
      if (next == kFound) return Unreadable{i, c};
      if (next == kStop) return std::nullopt;
      i = next;
    }
    return std::nullopt;
  }

 private:
  enum class In { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  enum class At { Key, Value, Word, After };
  static constexpr std::size_t kStop = std::string_view::npos;
  static constexpr std::size_t kFound = kStop - 1;

  char32_t Decode(std::size_t i, std::size_t n) const {
    static constexpr unsigned char kLead[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = static_cast<unsigned char>(text_[i]) & kLead[n];
    for (std::size_t k = 1; k < n; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text_[i + k]) & 0x3F);
    }
    return c;
  }

  // The character c at i, the next one at next: where the scan goes on,
  // kFound when toml++ asks about c, kStop when it stops at c.
  std::size_t Step(char32_t c, std::size_t i, std::size_t next) {
    switch (in_) {
      case In::Plain:
        return StepPlain(c, i, next);
      case In::Comment:
        if (c == '\n') {
          in_ = In::Plain;
          Structure(c);
        }
        return next;
      case In::Basic:
      case In::Literal:
        if (c == '\n' || c == '\r') return kStop;
        if (in_ == In::Basic && (escaped_ || c == '\\')) {
          escaped_ = !escaped_;
        } else if (c == (in_ == In::Basic ? U'"' : U'\'')) {
          EndString();
        }
        return next;
      case In::MultiLiteral:
        return c == '\'' ? Quotes(i, '\'') : next;
      case In::MultiBasic:
        return StepMultiBasic(c, i, next);
    }
    return next;
  }

  std::size_t StepPlain(char32_t c, std::size_t i, std::size_t next) {
    if (Unclassifiable(c)) return kFound;
    if (Blank(c)) return next;
    const bool endsWord = c == ',' || c == ']' || c == '}' || c == '#' || c == '\n' || c == '\r';
    if (at_ == At::Word && (!endsWord || DateSpaceDigit(i))) return next;
    if (at_ == At::Value) wordStart_ = i;
    if (c != '"' && c != '\'') {
      Structure(c);
      return next;
    }
    stringAt_ = at_;
    const bool basic = c == '"';
    if (text_.substr(i, 3) == (basic ? R"(""")" : "'''")) {
      in_ = basic ? In::MultiBasic : In::MultiLiteral;
      return i + 3;
    }
    in_ = basic ? In::Basic : In::Literal;
    return next;
  }

  // Brackets, separators and words outside strings.
  void Structure(char32_t c) {
    const char open = nesting_.empty() ? '\0' : nesting_.back();
    switch (c) {
      case '\n':
        if (open == '\0') at_ = At::Key;  // the next line
        if (at_ == At::Word) at_ = At::After;
        break;
      case '\r':
      case '#':
        if (at_ == At::Word) at_ = At::After;
        if (c == '#') in_ = In::Comment;
        break;
      case '=':
        at_ = At::Value;
        break;
      case '[':  // an array at a value, else a table's header
        nesting_ += at_ == At::Value ? '[' : 'h';
        if (at_ != At::Value) at_ = At::Key;
        break;
      case '{':
        nesting_ += '{';
        at_ = At::Key;
        break;
      case ']':
      case '}':
        if (!nesting_.empty()) nesting_.pop_back();
        at_ = At::After;
        break;
      case ',':
        at_ = open == '[' ? At::Value : open == '{' ? At::Key : At::After;
        break;
      default:
        if (at_ == At::Value) at_ = At::Word;
    }
  }

  std::size_t StepMultiBasic(char32_t c, std::size_t i, std::size_t next) {
    const bool lineEnd = c >= '\n' && c <= '\r';
    if (escaped_) {
      escaped_ = false;
      if (Unclassifiable(c)) return kFound;
      trimming_ = c == ' ' || c == '\t' || lineEnd;  // a line-ending backslash
      return next;
    }
    if (c == '"') return Quotes(i, '"');
    if (c == '\\') {
      escaped_ = true;
      trimming_ = false;
    } else if (trimming_ && !lineEnd) {
      if (Unclassifiable(c)) return kFound;
      trimming_ = Blank(c);
    }
    return next;
  }

  // Whether the word so far, up to `end`, is what toml++ takes for the start
  // of a date and time: ten characters (underscores aside) with '-' as the
  // fifth and eighth, a space, one digit. It then reads the character after
  // the digit as part of the word, and on to the next that ends words.
  bool DateSpaceDigit(std::size_t end) const {
    const std::string_view word = text_.substr(wordStart_, end - wordStart_);
    if (word.size() < 3 || word[word.size() - 2] != ' ' || word.back() < '0' || word.back() > '9') {
      return false;
    }
    std::string date;  // a character each, non-ASCII ones as '?'
    for (char b : word.substr(0, word.size() - 2)) {
      if (b == ' ' || b == '\t') return false;
      if ((b & 0xC0) == 0x80 || b == '_') continue;  // a sequence's continuation
      date += (b & 0x80) != 0 ? '?' : b;
    }
    return date.size() == 10 && date[0] >= '0' && date[0] <= '9' && date[4] == '-' &&
           date[7] == '-';
  }

  // A run of quotes in a multi-line string: three or more end it.
  std::size_t Quotes(std::size_t i, char quote) {
    std::size_t end = i;
    while (end < text_.size() && text_[end] == quote) ++end;
    trimming_ = false;
    if (end - i >= 3) EndString();
    return end;
  }

  void EndString() {
    in_ = In::Plain;
    at_ = stringAt_ == At::Key ? At::Key : At::After;  // a quoted key goes on to '=' or '.'
  }

  std::string_view text_;
  In in_ = In::Plain;
  At at_ = At::Key;
  At stringAt_ = At::Key;      // where the string being read began
  std::string nesting_;        // open brackets: '[' arrays, '{' tables, 'h' headers
  bool escaped_ = false;       // after a backslash in a basic string
  bool trimming_ = false;      // after a line-ending backslash in a multi-line basic string
  std::size_t wordStart_ = 0;  // where the value's word began
};

}  // namespace

std::optional<Unreadable> FindUnreadable(std::string_view text) { return Scan(text).Find(); }

}  // namespace corvane::frpccheck::detail
