/*
 * Reads command-line flags into variables the caller owns, and turns durations into text and back.
 * Registering a flag stores a pointer to its target and takes the target's present value as the
 * default shown by Usage. Parse walks the arguments, looks up each name and has the text converted
 * by kind and written through the pointer. Flags must therefore be registered before Parse, with
 * their defaults already in place, and the targets must outlive it. An error stops the walk, but
 * flags set before it keep their new values.
 */
#include "common/flags/flags.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace corvane::flags {
namespace {

struct Unit {
  std::string_view name;
  std::int64_t nanos;
};
// Both spellings of the micro sign are accepted on input; FormatDuration writes the first.
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // µs (micro sign)
    {"\xCE\xBCs", 1000},                                          // μs (Greek mu)
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60LL * 1000000000}, {"h", 3600LL * 1000000000}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The fraction digits of v / unit without trailing zeros ("5" for 1.5).
std::string Fraction(std::uint64_t rem, std::uint64_t unit) {
  std::string digits;
  // Long division, one digit a round, so unit must be a power of ten. Leading zeros survive: 50 of
  // 1000 gives 0, 5, 0, which is trimmed to "05", as in 1.05.
  while (unit > 1) {
    unit /= 10;
    digits += static_cast<char>('0' + rem / unit);
    rem %= unit;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// For example 1500 with unit 1000 gives "1", then ".5", then the suffix; 2000 gives no point at
// all.
std::string WithFraction(std::uint64_t v, std::uint64_t unit, std::string_view suffix) {
  std::string out = std::to_string(v / unit);
  std::string frac = Fraction(v % unit, unit);
  if (!frac.empty()) out += "." + frac;
  out += suffix;
  return out;
}

}  // namespace

// Reads an optional sign, then number and unit pairs that are added up in any order: "1.5h30m" is
// 5400 s + 1800 s, two hours. The sign applies to the whole sum.
Result<Duration> ParseDuration(std::string_view text) {
  // The view is shortened as it is read, so error texts need this copy of the full input.
  const std::string orig(text);
  auto bad = [&] { return Fail("time: invalid duration \"" + orig + "\""); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (text == "0") return Duration(0);
  if (text.empty()) return bad();
  // At most 2^63 - 1 ns, or 2^63 ns before a minus sign.
  const long double limit = neg ? 9223372036854775808.0L : 9223372036854775807.0L;
  long double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    while (i < text.size() && IsDigit(text[i])) ++i;
    std::string_view whole = text.substr(0, i);
    std::string_view frac;
    if (i < text.size() && text[i] == '.') {
      size_t j = ++i;
      while (i < text.size() && IsDigit(text[i])) ++i;
      frac = text.substr(j, i - j);
    }
    // A digit is needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (whole.empty() && frac.empty()) return bad();
    text.remove_prefix(i);
    // The unit runs up to the next digit or point, so a blank or a second sign becomes part of its
    // name and is refused as unknown.
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
    std::string_view unitName = text.substr(0, u);
    if (unitName.empty()) return Fail("time: missing unit in duration \"" + orig + "\"");
    const Unit* unit = nullptr;
    for (const auto& cand : kUnits) {
      if (cand.name == unitName) unit = &cand;
    }
    if (unit == nullptr) {
      return Fail("time: unknown unit \"" + std::string(unitName) + "\" in duration \"" + orig +
                  "\"");
    }
    text.remove_prefix(u);
    long double value = 0;
    for (char c : whole) value = value * 10 + (c - '0');
    long double scale = 0.1L;
    for (char c : frac) {
      value += (c - '0') * scale;
      scale /= 10;
    }
    total += value * static_cast<long double>(unit->nanos);
    // Checked after every pair, so the sum is known to fit the unsigned conversion below, however
    // many digits were given.
    if (total > limit) return bad();
  }
  // Rounded half away from zero, as round would, without the maths library.
  long double rounded = static_cast<long double>(static_cast<std::uint64_t>(total));
  if (total - rounded >= 0.5L) rounded += 1;
  if (rounded >= 9223372036854775808.0L) return Duration::min();  // -2^63 ns has no opposite
  const auto n = static_cast<std::int64_t>(rounded);
  return Duration(neg ? -n : n);
}

// Below one second a single unit is used, the largest that gives at least 1. From there on seconds
// are always written, and minutes whenever there are hours: 3600 s gives "1h0m0s".
std::string FormatDuration(Duration d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  const std::string sign = count < 0 ? "-" : "";
  // The magnitude, unsigned: the most negative duration has no positive opposite.
  std::uint64_t v = static_cast<std::uint64_t>(count);
  // Unsigned subtraction wraps modulo 2^64, so it yields the magnitude of any negative count.
  if (count < 0) v = 0 - v;
  constexpr std::uint64_t kSecond = 1000000000;
  if (v < kSecond) {
    if (v < 1000) return sign + std::to_string(v) + "ns";
    if (v < 1000000) return sign + WithFraction(v, 1000, "\xC2\xB5s");
    return sign + WithFraction(v, 1000000, "ms");
  }
  const std::uint64_t hours = v / (3600 * kSecond);
  v %= 3600 * kSecond;
  const std::uint64_t minutes = v / (60 * kSecond);
  v %= 60 * kSecond;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += WithFraction(v, kSecond, "s");
  return out;
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  flags_.push_back({name, Kind::String, target, usage, *target});
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  flags_.push_back({name, Kind::Bool, target, usage, *target ? "true" : "false"});
}

void FlagSet::Int(const std::string& name, std::int64_t* target, const std::string& usage) {
  flags_.push_back({name, Kind::Int, target, usage, std::to_string(*target)});
}

void FlagSet::DurationFlag(const std::string& name, Duration* target, const std::string& usage) {
  flags_.push_back({name, Kind::Duration, target, usage, FormatDuration(*target)});
}

// The first match wins, so a name registered twice reaches only the earlier flag. The pointer
// leads into flags_, and a later registration may invalidate it.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The kind tells which type the target pointer really has; the registering methods keep the two in
// step. A value that fails to convert leaves the target as it was.
Status FlagSet::set(const Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      return {};
    case Kind::Bool: {
      static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (const char* t : kTrue) {
        if (value == t) return *static_cast<bool*>(f.target) = true, Status{};
      }
      for (const char* t : kFalse) {
        if (value == t) return *static_cast<bool*>(f.target) = false, Status{};
      }
      return Fail("parse error");
    }
    case Kind::Duration: {
      Result<Duration> d = ParseDuration(value);
      if (!d) return Fail("parse error");
      *static_cast<Duration*>(f.target) = *d;
      return {};
    }
    case Kind::Int: {
      std::int64_t n = 0;
      const char* end = value.data() + value.size();
      // from_chars accepts a minus sign but no plus, so a leading plus is skipped first.
      const char* begin = value.data() + (value.starts_with('+') ? 1 : 0);
      auto [at, ec] = std::from_chars(begin, end, n);
      if (ec == std::errc::result_out_of_range) return Fail("value out of range");
      // The whole text must be used up: "12x" stops early at the x and is refused.
      if (ec != std::errc() || at != end || begin == end) return Fail("parse error");
      *static_cast<std::int64_t*>(f.target) = n;
      return {};
    }
  }
  return {};
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  // Returns a copy of the result with rest still empty, since rest is filled only when the walk
  // succeeds.
  auto fail = [&](std::string text) {
    r.outcome = Outcome::Error;
    r.error = std::move(text);
    return r;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The first argument that is not a flag ends the walk, and so does a lone "-". Whatever
    // follows goes to rest unread, even if it looks like a flag.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;  // "--" ends the flags and is dropped
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::string name = body, value;
    bool hasValue = false;
    // Only the first equals sign splits, so "-a=b=c" gives a the value "b=c". "-a=" gives an empty
    // value, which still counts as given.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // Reached only if no flag of that name is registered, so a program may define its own h or
      // help.
      if (name == "h" || name == "help") {
        r.outcome = Outcome::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
    // first of the rest. Turning it off needs "-v=false".
    if (f->kind == Kind::Bool) {
      if (!hasValue) value = "true";
      if (!set(*f, value)) {
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-n -5" passes "-5" as the value.
      value = args[++i];
    }
    if (Status st = set(*f, value); !st) {
      return fail("invalid value \"" + value + "\" for flag -" + name + ": " + st.error().Text());
    }
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  // Pointers are sorted rather than the flags themselves, which lets this method stay const.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::String) out += " string";
    if (f->kind == Kind::Duration) out += " duration";
    if (f->kind == Kind::Int) out += " int";
    out += "\n    \t" + f->usage;
    // Empty and zero defaults are not shown. "0" counts as zero only for an Int, because for a
    // string it is a default worth showing.
    bool zero = f->defaultText.empty() || f->defaultText == "false" || f->defaultText == "0s" ||
                (f->kind == Kind::Int && f->defaultText == "0");
    if (!zero) {
      out += f->kind == Kind::String ? " (default \"" + f->defaultText + "\")"
                                     : " (default " + f->defaultText + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace corvane::flags
