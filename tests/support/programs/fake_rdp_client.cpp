// Stands in for the remote desktop client (mstsc, xfreerdp) in tests.
//
// Each start appends one line to the file named by FAKE_RDP_LOG (when set),
// in the form the fake frp client writes: the process id and then every
// argument after the program name, separated by tabs, with backslash, tab,
// carriage return and line feed written as \\ \t \r \n.
//
// It then runs until the user would close it:
//   - when the file named by FAKE_RDP_EXIT_FILE exists, or that name followed
//     by "." and this process's id (so a test can close one client of many);
//   - when FAKE_RDP_EXIT_MS milliseconds have passed;
//   - in any case after ten minutes, so a client a test forgot never stays.
// It ends with exit code 0.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/session/env.hpp"
#include "start_log.hpp"
#ifdef _WIN32
#include "platform/winstr.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using corvane::testing::programs::Escape;
using corvane::testing::programs::Utf8Path;

void RecordStart(const std::string& logPath, const std::vector<std::string>& args) {
  std::string line = std::to_string(corvane::platform::ProcessId());
  for (const auto& a : args) line += "\t" + Escape(a);
  line += "\n";
  std::ofstream out(Utf8Path(logPath), std::ios::binary | std::ios::app);
  out << line;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(Utf8Path(path), ec);
}

int Main(const std::vector<std::string>& args) {
  using corvane::platform::GetEnv;
  if (auto log = GetEnv("FAKE_RDP_LOG"); log && !log->empty()) RecordStart(*log, args);
  std::string exitFile = GetEnv("FAKE_RDP_EXIT_FILE").value_or("");
  std::string ownExitFile =
      exitFile.empty() ? "" : exitFile + "." + std::to_string(corvane::platform::ProcessId());
  auto limit = std::chrono::milliseconds(10 * 60 * 1000);
  if (auto ms = GetEnv("FAKE_RDP_EXIT_MS"); ms && !ms->empty()) {
    limit = std::chrono::milliseconds(std::atoll(ms->c_str()));
  }
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!exitFile.empty() && (Exists(exitFile) || Exists(ownExitFile))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(corvane::platform::Narrow(argv[i]));
  return Main(args);
}
#else
int main(int argc, char** argv) { return Main(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
