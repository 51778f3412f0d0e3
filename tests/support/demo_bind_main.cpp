// demo_bind: binds an agent to an account of a management server through the
// agent's control channel, as the console does: signs in, waits for the
// agent's endpoint file, then asks the agent to bind. For the demo's second
// machine and the package test. Prints the machine's id; exits 1 with the
// reason when a step fails.
//
//   demo_bind -server URL -data DIR [-user demo] [-name NAME] [-wait 10s]
//
// The password comes from the environment variable DEMO_PASSWORD (default:
// the demo account's published demo12345), never from the command line.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/apiclient/apiclient.hpp"
#include "common/flags/flags.hpp"
#include "common/ipc/ipc.hpp"
#include "platform/process/process_args.hpp"
#include "platform/session/env.hpp"

namespace {

int Failed(const std::string& text) {
  std::fprintf(stderr, "demo_bind: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace flags = corvane::flags;
  std::string server, dataDir, user = "demo", name;
  flags::Duration wait = std::chrono::seconds(10);
  flags::FlagSet set("demo_bind");
  set.String("server", &server, "management server address");
  set.String("data", &dataDir, "the agent's data directory (its ipc.json)");
  set.String("user", &user, "account to bind to");
  set.String("name", &name, "machine name (empty: the agent's host name)");
  set.DurationFlag("wait", &wait, "how long to wait for the agent's endpoint file");
  flags::FlagSet::ParseResult parsed = set.Parse(corvane::platform::ProcessArgs(argc, argv));
  if (parsed.outcome == flags::FlagSet::Outcome::Help) {
    std::fputs(set.Usage().c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == flags::FlagSet::Outcome::Error || server.empty() || dataDir.empty()) {
    std::fprintf(stderr, "%s\n%s",
                 parsed.error.empty() ? "-server and -data are required" : parsed.error.c_str(),
                 set.Usage().c_str());
    return 2;
  }
  const std::string password = corvane::platform::GetEnv("DEMO_PASSWORD").value_or("demo12345");

  corvane::apiclient::Client api = corvane::apiclient::New(server);
  corvane::Result<corvane::types::LoginResponse> login = api.Login(user, password);
  if (!login) return Failed("sign-in as " + user + ": " + login.error().Text());

  const auto deadline = std::chrono::steady_clock::now() + wait;
  corvane::Result<corvane::ipc::Client> agent = corvane::ipc::Client::Dial(dataDir);
  while (!agent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    agent = corvane::ipc::Client::Dial(dataDir);
  }
  if (!agent) return Failed(agent.error().Text());
  corvane::Result<corvane::types::IPCStatus> bound = agent->Bind(login->token, name, "");
  if (!bound) return Failed("bind: " + bound.error().Text());
  std::printf("%lld\n", static_cast<long long>(bound->machineId));
  return 0;
}
