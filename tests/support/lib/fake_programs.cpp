#include "support/lib/fake_programs.hpp"

#include <sstream>

#include "support/lib/testdir.hpp"

namespace corvane::testing {
namespace {

std::string Unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A lone backslash at the end of a field is kept.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    char c = field[++i];
    out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
  }
  return out;
}

}  // namespace

std::string FakeFrpcPath() { return NativeBuildPath(FAKE_FRPC_PATH); }
std::string FakeRdpClientPath() { return NativeBuildPath(FAKE_RDP_CLIENT_PATH); }

std::vector<FakeFrpcStart> ReadFakeFrpcStarts(const std::string& logPath) {
  std::vector<FakeFrpcStart> starts;
  std::istringstream in(ReadFile(logPath));
  std::string line;
  while (std::getline(in, line)) {
    FakeFrpcStart start;
    std::size_t tab = line.find('\t');
    // With no tab the whole line is the pid and args stays empty; stoi throws when the line does
    // not start with a number.
    start.pid = std::stoi(line.substr(0, tab));
    while (tab != std::string::npos) {
      std::size_t next = line.find('\t', tab + 1);
      start.args.push_back(
          Unescape(line.substr(tab + 1, next == std::string::npos ? next : next - tab - 1)));
      tab = next;
    }
    starts.push_back(std::move(start));
  }
  return starts;
}

}  // namespace corvane::testing
