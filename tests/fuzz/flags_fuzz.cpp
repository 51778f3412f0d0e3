// The command-line flags on arbitrary arguments:
//
//  - every argument that parses as a duration is written back in a form that
//    parses to the same duration, and that form writes back unchanged; so does
//    the duration the input's first eight bytes give;
//  - a flag set parses the arguments to the values, the remaining arguments
//    or an error; the values, written back as "-name=value" arguments, parse
//    to the same values, and the remaining arguments are the input's last
//    ones.
//
// Input: the arguments, each ended by a NUL byte (as in a process's memory).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/flags/flags.hpp"
#include "fuzz/fuzz_check.hpp"

namespace corvane::fuzz {
namespace {

using flags::Duration;

std::string Count(Duration d) { return std::to_string(d.count()) + "ns"; }

void CheckDurationText(const Duration d) {
  const std::string text = flags::FormatDuration(d);
  Result<Duration> back = flags::ParseDuration(text);
  CORVANE_FUZZ_CHECK(back, Count(d) + " is written as " + text + ": " + back.error().Text());
  CORVANE_FUZZ_CHECK(*back == d, Count(d) + " is written as " + text + ", read as " + Count(*back));
  CORVANE_FUZZ_CHECK(flags::FormatDuration(*back) == text, "written twice differently: " + text);
}

struct Values {
  std::string server = "https://default.example";
  std::string data;
  bool verbose = false;
  Duration interval = std::chrono::seconds(30);
  std::int64_t port = 0;
  bool operator==(const Values&) const = default;
};

flags::FlagSet::ParseResult ParseInto(Values& v, const std::vector<std::string>& args) {
  flags::FlagSet set("agent");
  set.String("server", &v.server, "management server");
  set.String("data", &v.data, "data directory");
  set.Bool("v", &v.verbose, "verbose");
  set.DurationFlag("interval", &v.interval, "heartbeat period");
  set.Int("port", &v.port, "port");
  for (const char* name : {"-server", "-data", "-v", "-interval", "-port"}) {
    CORVANE_FUZZ_CHECK(set.Usage().find(name) != std::string::npos,
                       "usage lacks " + std::string(name));
  }
  return set.Parse(args);
}

void CheckFlagSet(const std::vector<std::string>& args) {
  Values v;
  const flags::FlagSet::ParseResult r = ParseInto(v, args);
  if (r.outcome != flags::FlagSet::Outcome::Ok) {
    CORVANE_FUZZ_CHECK(r.outcome == flags::FlagSet::Outcome::Help || !r.error.empty(),
                       "an error without a text");
    return;
  }
  CORVANE_FUZZ_CHECK(r.rest.size() <= args.size(), "more remaining arguments than given");
  for (std::size_t i = 0; i < r.rest.size(); ++i) {
    CORVANE_FUZZ_CHECK(r.rest[i] == args[args.size() - r.rest.size() + i],
                       "remaining arguments are not the last ones");
  }
  std::vector<std::string> again = {"-server=" + v.server,
                                    "--data=" + v.data,
                                    v.verbose ? "-v" : "-v=false",
                                    "-interval=" + flags::FormatDuration(v.interval),
                                    "-port=" + std::to_string(v.port),
                                    "--"};
  again.insert(again.end(), r.rest.begin(), r.rest.end());
  Values w;
  const flags::FlagSet::ParseResult r2 = ParseInto(w, again);
  CORVANE_FUZZ_CHECK(r2.outcome == flags::FlagSet::Outcome::Ok, "written back: " + r2.error);
  CORVANE_FUZZ_CHECK(w == v && r2.rest == r.rest, "written back, the values differ");
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::fuzz;
  if (size >= 8) {
    std::int64_t n;
    std::memcpy(&n, data, sizeof n);
    CheckDurationText(Duration(n));
  }
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  for (const std::string& arg : args) {
    if (corvane::Result<Duration> d = corvane::flags::ParseDuration(arg)) CheckDurationText(*d);
  }
  CheckFlagSet(args);
  return 0;
}
