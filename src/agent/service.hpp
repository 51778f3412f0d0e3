#pragma once
// The agent as a service of the system's service manager (Windows): what the
// manager runs, installing and removing the service, and the run itself.
// Run by hand the agent behaves as it always did; these are separate entries.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "base/error.hpp"

namespace corvane::agent {

// After a failure the service manager starts the agent again after 5 s, then
// 30 s, then every 60 s; a day without a failure starts the count anew.
inline constexpr std::chrono::seconds kServiceRestartDelays[] = {
    std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::seconds(60)};
inline constexpr std::chrono::hours kServiceFailureReset{24};
// How long installing waits for an old service to stop and the new one to run.
inline constexpr std::chrono::seconds kServiceWait{30};

// The log of the agent as a service, in its data directory (a service has no
// standard error). When it grows past kServiceLogLimit it is moved to
// "<name>.1" (replacing the one before) and begun anew.
inline constexpr const char* kServiceLogName = "agent-service.log";
inline constexpr std::uintmax_t kServiceLogLimit = 4 << 20;

// The command the service manager runs: the agent's path, "-service",
// "-server", "-data" with the data directory made absolute, "-control-users"
// when there are any, then "-frpc", "-frpc-disabled", "-heartbeat",
// "-rdp-port" and "-allow-insecure-http" where `cfg` differs from `defaults`.
std::vector<std::string> ServiceCommand(const std::string& agentPath, const Config& cfg,
                                        const Config& defaults);

// A comma-separated list of accounts, each a name ("alice", "PC\alice") or a
// SID ("S-1-5-21-…"), as SIDs; blanks around entries are dropped. An error
// names an account the system does not know.
Result<std::vector<std::string>> ResolveControlUsers(const std::string& list);

// Installs the service (or updates the one installed and stops it first) to
// run with `cfg`, lets the accounts of `cfg.ControlUsers` start it, hands an
// existing data directory over to the service's account, starts the service
// and waits until it runs.
corvane::Status InstallAgentService(const Config& cfg, const Config& defaults);

// Stops the service and removes it; none installed is no error.
corvane::Status UninstallAgentService();

// Runs the agent as the service with `cfg`; the exit code of the program.
// Log lines go to kServiceLogName in the data directory.
int RunAgentService(const Config& cfg);

}  // namespace corvane::agent
