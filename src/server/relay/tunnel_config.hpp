#pragma once
// The tunnel client configuration the server hands a machine's agent: it
// publishes the machine's RDP port on loopback, and nothing else, through the
// relay as an STCP proxy under the machine's own name and secret. The agent
// writes its own log settings in front of it.

#include <cstdint>
#include <string>

#include "server/store/store.hpp"

namespace corvane::server {

// The relay (frps) that agents and visitors reach.
struct Relay {
  std::string addr;
  std::int64_t port = 7000;
  std::string token;  // frps's auth.token
};

// loginFailExit = false: frpc keeps trying a relay that is down instead of
// exiting, which the agent would answer with a restart every second. The
// proxy's metadata carries the machine's relay token, by which the relay's
// guard knows the proxy as this machine's agent's.
std::string TunnelConfig(const Relay& relay, const MachineRow& machine, std::int64_t rdpPort);

}  // namespace corvane::server
