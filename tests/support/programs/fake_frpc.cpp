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
//   run                  run until killed
//   exit:<code>:<ms>     end with the exit code after the delay
//   visitor              act as an STCP visitor (below) until killed
// Anything else ends the program with exit code 99. Without the variable (or
// with an empty entry) a configuration holding a [[visitors]] table makes a
// visitor, any other one runs until killed.
//
// A visitor listens on the bindAddr and bindPort of its configuration and
// carries every connection to the host:port named by
// FAKE_FRPC_VISITOR_TARGET, both ways, as the real visitor carries it through
// the relay. Without a target the accepted connection is closed after its
// first bytes arrive, without an answer; when the target refuses, it is
// closed at once (a proxy that is not registered, or a target that is down).
// Like the real one it writes its start to the log file of its configuration
// (log.to), "start visitor success" or "start error: listen tcp …: bind: …",
// and a visitor that cannot listen keeps running, listening nowhere.

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/session/env.hpp"
#include "start_log.hpp"
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "platform/winstr.hpp"
#endif

namespace {

namespace fs = std::filesystem;

using corvane::testing::programs::Escape;
using corvane::testing::programs::Utf8Path;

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

// The file named after "-c", or the empty text.
std::string ConfigText(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c") {
      std::ifstream in(Utf8Path(args[i + 1]), std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  return "";
}

// The value of a `key = value` line of the TOML text, quotes removed; empty
// when the key is missing.
std::string TomlValue(const std::string& text, const std::string& key) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name != key) continue;
    std::string value = line.substr(eq + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One carried connection: the visitor's accepted side and the target side,
// each direction copied until its reader sees the end, which is passed on as
// a half close. Kept alive by the operations still pending on it.
struct Carried : std::enable_shared_from_this<Carried> {
  explicit Carried(tcp::socket accepted) : a(std::move(accepted)), b(a.get_executor()) {}
  tcp::socket a, b;
  std::array<char, 16384> ab{}, ba{};

  static void Copy(std::shared_ptr<Carried> self, tcp::socket& from, tcp::socket& to,
                   std::array<char, 16384>& buf) {
    from.async_read_some(
        asio::buffer(buf),
        [self, &from, &to, &buf](const boost::system::error_code& ec, std::size_t n) {
          boost::system::error_code ignored;
          if (ec) {
            to.shutdown(tcp::socket::shutdown_send, ignored);
            return;
          }
          asio::async_write(
              to, asio::buffer(buf.data(), n),
              [self, &from, &to, &buf](const boost::system::error_code& wec, std::size_t) {
                if (wec) {
                  boost::system::error_code ignored2;
                  from.close(ignored2);
                  to.close(ignored2);
                  return;
                }
                Copy(self, from, to, buf);
              });
        });
  }
};

void AcceptNext(tcp::acceptor& acceptor, const std::string& target) {
  acceptor.async_accept([&acceptor, target](const boost::system::error_code& ec,
                                            tcp::socket socket) {
    if (ec) return;
    auto carried = std::make_shared<Carried>(std::move(socket));
    std::size_t colon = target.rfind(':');
    boost::system::error_code rec;
    auto address =
        asio::ip::make_address(target.substr(0, colon == std::string::npos ? 0 : colon), rec);
    if (colon == std::string::npos || rec) {
      // No proxy to reach: hang up once the first bytes are read, so the
      // peer sees an orderly end rather than a reset.
      carried->a.async_read_some(asio::buffer(carried->ab),
                                 [carried](const boost::system::error_code&, std::size_t) {
                                   boost::system::error_code ignored;
                                   carried->a.shutdown(tcp::socket::shutdown_both, ignored);
                                   carried->a.close(ignored);
                                 });
    } else {
      tcp::endpoint to(address, static_cast<unsigned short>(std::stoi(target.substr(colon + 1))));
      carried->b.async_connect(to, [carried](const boost::system::error_code& cec) {
        boost::system::error_code ignored;
        if (cec) {
          carried->a.close(ignored);
          return;
        }
        Carried::Copy(carried, carried->a, carried->b, carried->ab);
        Carried::Copy(carried, carried->b, carried->a, carried->ba);
      });
    }
    AcceptNext(acceptor, target);
  });
}

int RunVisitor(const std::string& config) {
  std::string addr = TomlValue(config, "bindAddr");
  if (addr.empty()) addr = "127.0.0.1";
  int port = std::atoi(TomlValue(config, "bindPort").c_str());
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(addr, ec);
  tcp::endpoint at(address, static_cast<unsigned short>(port));
  if (!ec) acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  const std::string logTo = TomlValue(config, "log.to");
  auto say = [&](const std::string& line) {
    if (logTo.empty()) return;
    std::ofstream(Utf8Path(logTo), std::ios::app) << "2026-01-01 00:00:00.000 [I] " << line << "\n";
  };
  if (ec) {
    // Go's words for the reason.
    const std::string why =
        ec == asio::error::address_in_use ? "address already in use" : ec.message();
    say("start error: listen tcp " + addr + ":" + std::to_string(port) + ": bind: " + why);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  say("start visitor success");
  AcceptNext(acceptor, corvane::platform::GetEnv("FAKE_FRPC_VISITOR_TARGET").value_or(""));
  io.run();
  return 0;
}

int Behave(const std::string& mode, const std::vector<std::string>& args) {
  if (mode == "visitor") return RunVisitor(ConfigText(args));
  if (mode == "run") {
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
  // The copy first: a test that sees the start recorded reads a whole copy.
  if (auto copy = GetEnv("FAKE_FRPC_CONF_COPY"); copy && !copy->empty()) CopyConfig(args, *copy);
  std::size_t earlier = 0;
  if (auto log = GetEnv("FAKE_FRPC_LOG"); log && !log->empty()) earlier = RecordStart(*log, args);
  std::fputs("fake_frpc: stdout\n", stdout);
  std::fflush(stdout);
  std::fputs("fake_frpc: stderr\n", stderr);
  std::fflush(stderr);
  std::string mode = ModeFor(GetEnv("FAKE_FRPC_MODE").value_or(""), earlier);
  if (mode.empty()) {
    mode = ConfigText(args).find("[[visitors]]") != std::string::npos ? "visitor" : "run";
  }
  return Behave(mode, args);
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
