#pragma once
// The check of the tunnel configuration the management server issues, before
// the agent writes it to frpc.toml: it may publish only this machine's RDP
// port. Accepted are the relay's address and port, the authentication and
// transport settings towards it, and STCP proxies that reach the RDP port on a
// loopback address. Anything else is refused: other proxy types or ports,
// plugins, visitors, frpc's own web server, includes, log settings (the agent
// writes its own), and every setting not named here.

#include <string_view>

#include "base/error.hpp"

namespace corvane::frpccheck {

// Fails with a reason in plain words when the text is not TOML or asks for
// anything beyond the above.
Status CheckServerConfig(std::string_view text, int rdpPort);

}  // namespace corvane::frpccheck
