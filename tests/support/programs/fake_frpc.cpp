// Stands in for the frp client (frpc) in tests.
//
// Each start appends one line to the file named by FAKE_FRPC_LOG (when set):
// the process id and then every argument after the program name, separated by
// tabs, with backslash, tab, carriage return and line feed written as \\ \t \r
// \n. With FAKE_FRPC_CONF_COPY set, the file named after "-c" is copied there.
// One line goes to standard output and one to standard error.
//
// FAKE_FRPC_MODE tells what to do next: a comma-separated list of behaviours
// where the n-th start (counted by the lines already in the log) takes the
// n-th entry and the last entry repeats:
//   run                  run until killed (also when the variable is unset)
//   exit:<code>:<ms>     end with the exit code after the delay
// Anything else ends the program with exit code 99.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "platform/winstr.hpp"
#endif

namespace {

namespace fs = std::filesystem;

fs::path Utf8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string Escape(const std::string& arg) {
  std::string out;
  for (char c : arg) {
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

// Appends this start's line and returns how many starts came before it.
std::size_t RecordStart(const std::string& logPath, const std::vector<std::string>& args) {
  std::ifstream in(Utf8Path(logPath), std::ios::binary);
  std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t earlier = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::string line = std::to_string(corvane::platform::ProcessId());
  for (const auto& a : args) line += "\t" + Escape(a);
  line += "\n";
  std::ofstream out(Utf8Path(logPath), std::ios::binary | std::ios::app);
  out << line;
  return earlier;
}

void CopyConfig(const std::vector<std::string>& args, const std::string& target) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c") {
      std::error_code ec;
      fs::copy_file(Utf8Path(args[i + 1]), Utf8Path(target), fs::copy_options::overwrite_existing,
                    ec);
      return;
    }
  }
}

// The entry of the comma-separated list for this start; the last repeats.
std::string ModeFor(const std::string& list, std::size_t start) {
  std::vector<std::string> modes;
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = list.find(',', begin);
    modes.push_back(list.substr(begin, end == std::string::npos ? end : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return modes[std::min(start, modes.size() - 1)];
}

int Behave(const std::string& mode) {
  if (mode.empty() || mode == "run") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  int code = 0, ms = 0;
  if (std::sscanf(mode.c_str(), "exit:%d:%d", &code, &ms) == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return code;
  }
  std::fprintf(stderr, "fake_frpc: unknown mode %s\n", mode.c_str());
  return 99;
}

int Main(const std::vector<std::string>& args) {
  using corvane::platform::GetEnv;
  std::size_t earlier = 0;
  if (auto log = GetEnv("FAKE_FRPC_LOG"); log && !log->empty()) earlier = RecordStart(*log, args);
  if (auto copy = GetEnv("FAKE_FRPC_CONF_COPY"); copy && !copy->empty()) CopyConfig(args, *copy);
  std::fputs("fake_frpc: stdout\n", stdout);
  std::fflush(stdout);
  std::fputs("fake_frpc: stderr\n", stderr);
  std::fflush(stderr);
  return Behave(ModeFor(GetEnv("FAKE_FRPC_MODE").value_or("run"), earlier));
}

}  // namespace

// Windows: the wide entry point, so arguments arrive as the C runtime splits
// the command line, in full Unicode; output bytes as on Linux, no CR added.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(corvane::platform::Narrow(argv[i]));
  return Main(args);
}
#else
int main(int argc, char** argv) { return Main(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
