/*
 * Builds the text by appending line after line; strings taken from the relay or the machine row go
 * through frpcgen::Quote, and the two ports through std::to_string.
 */
#include "server/relay/tunnel_config.hpp"

#include "common/frpcgen/frpcgen.hpp"

namespace corvane::server {

std::string TunnelConfig(const Relay& relay, const MachineRow& machine, std::int64_t rdpPort) {
  std::string out;
  out += "serverAddr = " + frpcgen::Quote(relay.addr) + "\n";
  out += "serverPort = " + std::to_string(relay.port) + "\n";
  out += "loginFailExit = false\n";
  out += "auth.token = " + frpcgen::Quote(relay.token) + "\n\n";
  // Line order matters in TOML: the keys above are top-level, those below belong to this proxy
  // entry.
  out += "[[proxies]]\n";
  out += "name = " + frpcgen::Quote(machine.proxyName) + "\n";
  out += "type = \"stcp\"\n";
  out += "secretKey = " + frpcgen::Quote(machine.secretKey) + "\n";
  out += "localIP = \"127.0.0.1\"\n";
  out += "localPort = " + std::to_string(rdpPort) + "\n";
  out += "metadatas.corvane = " + frpcgen::Quote(machine.relayToken) + "\n";
  return out;
}

}  // namespace corvane::server
