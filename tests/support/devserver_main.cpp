// devserver: the in-memory management server as a standalone program, for the
// demo and the browser tests. It serves until interrupted (Ctrl+C, SIGINT or
// SIGTERM).
//
//   devserver [-host 127.0.0.1] [-port 8080] [-user demo] [-password demo12345]
//             [-frps-addr 127.0.0.1] [-frps-port 7000] [-frps-token TOKEN]
//             [-rdp-port 3389] [-bind-port 0]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/stop_wait.hpp"
#include "common/flags/flags.hpp"
#include "platform/process/interrupt.hpp"
#include "platform/process/process_args.hpp"
#include "support/lib/fake_server.hpp"

namespace {

using corvane::testing::FakeServer;
using corvane::testing::FakeServerOptions;
using corvane::testing::RelaySettings;

// Turns command-line flags into a running in-memory server and keeps the process alive until it is
// interrupted. ParseArgs collects every flag as text, checks the ports with ParsePort, and returns
// either a full set of options or nothing plus an exit code. The main function then starts the
// server, applies the account, relay and port settings to it, prints the address and sleeps. Exit
// codes are 0 for help or a normal stop, 1 when the server cannot start and 2 for bad arguments.
struct Options {
  FakeServerOptions server;
  std::string user;
  std::string password;
  RelaySettings relay;
  std::uint16_t rdpPort = 3389;
  std::uint16_t bindPort = 0;
};

// A decimal port number 0..65535.
std::optional<std::uint16_t> ParsePort(const std::string& text) {
  // Five characters at most keep the sum below at 99999 or less, so it cannot overflow 32 bits;
  // empty text is refused instead of reading as 0.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Five digits can still be too large: "70000" passes the loop and is refused here, while "65535"
  // is kept.
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// The options, or the exit code when the program is to end at once.
std::optional<Options> ParseArgs(const std::vector<std::string>& args, int& exitCode) {
  std::string host = "127.0.0.1";
  std::string port = "8080";
  std::string user = "demo";
  std::string password = "demo12345";
  RelaySettings relay;
  // The default is taken from RelaySettings itself, so the usage text and an omitted flag follow
  // that type's own value.
  std::string frpsPort = std::to_string(relay.port);
  std::string rdpPort = "3389";
  std::string bindPort = "0";

  corvane::flags::FlagSet fs("devserver");
  fs.String("host", &host, "address to listen on");
  fs.String("port", &port, "port to listen on");
  fs.String("user", &user, "name of the demo account");
  fs.String("password", &password, "password of the demo account");
  fs.String("frps-addr", &relay.addr, "relay host handed to agents and consoles");
  fs.String("frps-port", &frpsPort, "relay port");
  fs.String("frps-token", &relay.token, "relay authentication token");
  fs.String("rdp-port", &rdpPort, "local RDP port that machines publish through the relay");
  fs.String("bind-port", &bindPort,
            "loopback port handed to every session's visitor (0: a free one each time)");

  corvane::flags::FlagSet::ParseResult parsed = fs.Parse(args);
  if (parsed.outcome == corvane::flags::FlagSet::Outcome::Help) {
    std::fputs(fs.Usage().c_str(), stdout);
    exitCode = 0;
    return std::nullopt;
  }
  // Help has already returned by now, so asking for it succeeds even next to a bad port.
  std::optional<std::uint16_t> listenPort = ParsePort(port);
  std::optional<std::uint16_t> relayPort = ParsePort(frpsPort);
  std::optional<std::uint16_t> localRdpPort = ParsePort(rdpPort);
  std::optional<std::uint16_t> visitorPort = ParsePort(bindPort);
  // Only the first problem is reported, with a parse error ahead of stray arguments and those
  // ahead of the ports.
  std::string error = parsed.error;
  if (error.empty() && !parsed.rest.empty()) error = "unexpected argument: " + parsed.rest[0];
  if (error.empty() && !listenPort) error = "invalid port: " + port;
  if (error.empty() && !relayPort) error = "invalid relay port: " + frpsPort;
  if (error.empty() && !localRdpPort) error = "invalid RDP port: " + rdpPort;
  if (error.empty() && !visitorPort) error = "invalid bind port: " + bindPort;
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), fs.Usage().c_str());
    exitCode = 2;
    return std::nullopt;
  }
  // The address and token flags wrote straight into relay; the port joins them only now, because
  // an empty optional has already ended the function above.
  relay.port = *relayPort;
  return Options{
      FakeServerOptions{host, *listenPort}, user, password, relay, *localRdpPort, *visitorPort};
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  std::optional<Options> options = ParseArgs(corvane::platform::ProcessArgs(argc, argv), exitCode);
  if (!options) return exitCode;

  std::stop_source stop;
  // Watching starts before the server does, so an interrupt during start-up also reaches the stop
  // source.
  corvane::platform::InterruptWatch interrupts(stop);

  auto server = FakeServer::Start(options->server);
  if (!server) {
    std::fprintf(stderr, "devserver: %s\n", server.error().Text().c_str());
    return 1;
  }
  (*server)->AddAccount(options->user, options->password);
  (*server)->SetRelay(options->relay);
  (*server)->SetRdpPort(options->rdpPort);
  (*server)->SetBindPort(options->bindPort);

  // The demo account's password is printed on purpose: it is the demo's
  // sign-in, chosen on this command line.
  std::printf("devserver listening on %s (demo account: %s / %s)\n", (*server)->BaseUrl().c_str(),
              options->user.c_str(), options->password.c_str());
  // Output to a pipe or file is buffered, and the process now sleeps; without the flush a waiting
  // script might not see the address.
  std::fflush(stdout);

  // The hour is only the length of one sleep: the loop goes round until a stop is requested, which
  // ends the sleep and the program.
  while (corvane::SleepFor(stop.get_token(), std::chrono::hours(1))) {
  }
  return 0;
}
