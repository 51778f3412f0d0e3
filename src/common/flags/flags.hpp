#pragma once
// Command-line flags in the well-known style: "-name" or "--name"; a value
// after "=" or as the next argument; a boolean only as "-name" or
// "-name=false"; parsing stops at the first argument that is not a flag
// (which is kept, with everything behind it, as the remaining arguments) or
// after "--". "-h" and "-help" ask for the usage text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane::flags {

using Duration = std::chrono::nanoseconds;

// "45s", "1m30s", "1.5h", "300ms", "-2s": numbers with a unit out of ns, us
// (or µs), ms, s, m, h. A bare number other than "0" is an error.
Result<Duration> ParseDuration(std::string_view text);
// The same form back: "30s", "1m30s", "1h0m0s", "1.5s", "300ms", "0s".
std::string FormatDuration(Duration d);

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(const std::string& name, std::string* target, const std::string& usage);
  void Bool(const std::string& name, bool* target, const std::string& usage);
  void DurationFlag(const std::string& name, Duration* target, const std::string& usage);
  // A whole number in decimal, with an optional sign.
  void Int(const std::string& name, std::int64_t* target, const std::string& usage);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;  // with Outcome::Error: "flag provided but not defined: -x" etc.
    std::vector<std::string> rest;
  };
  // The current values of the targets are the defaults the usage text shows.
  ParseResult Parse(const std::vector<std::string>& args);

  // "Usage of <name>:" and one entry per flag in name order, with its value
  // kind, usage text and default.
  std::string Usage() const;

 private:
  enum class Kind { String, Bool, Duration, Int };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
    std::string defaultText;
  };
  const Flag* find(const std::string& name) const;
  Status set(const Flag& f, const std::string& value);

  std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace corvane::flags
