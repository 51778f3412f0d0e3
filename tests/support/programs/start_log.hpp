#pragma once
// The start record the stand-in programs append to their log file: one line
// per start, fields separated by tabs, with backslash, tab, carriage return and
// line feed inside a field written as \\ \t \r \n.

#include <filesystem>
#include <string>

namespace corvane::testing::programs {

inline std::filesystem::path Utf8Path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string Escape(const std::string& field) {
  std::string out;
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace corvane::testing::programs
