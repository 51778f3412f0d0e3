#pragma once
// The relay's guard: frps asks this HTTP plugin before it lets a client log
// in, registers a proxy, or carries a user's connection to a proxy. Only a
// machine's own agent may register that machine's proxy: an STCP proxy whose
// name is an active machine's, with that machine's current secret and, in
// its metadata, the machine's relay token, which only its agent receives.
// Every other proxy (TCP, UDP, HTTP, a remote port, another machine's name,
// an old secret) is refused, and connections to a disabled or deleted
// machine's proxy are cut.
//
// frps waits for these answers without a time-out, so each is one indexed
// read of the store. frps replaces its own data with an allowing answer's
// content unless the answer says "unchange": every allowing answer says so.

#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "platform/net/http_server.hpp"
#include "server/store/store.hpp"

namespace corvane::server {

// The path frps posts to, and the operations it is configured to ask about.
inline constexpr std::string_view kRelayPluginPath = "/frps-plugin";
inline constexpr std::string_view kRelayPluginOps = R"(["Login", "NewProxy", "NewUserConn"])";
// The proxy metadata key that carries the machine's relay token.
inline constexpr std::string_view kRelayTokenMeta = "corvane";

struct RelayVerdict {
  bool allow = false;
  std::string reason;  // with a refusal: short, for the relay's log and the client
};

// The verdict on one operation and its content as frps sends them.
RelayVerdict JudgeRelayOperation(Store& store, std::string_view op, const json::Value& content);

// Answers frps's request: {"reject":false,"unchange":true}, or a refusal
// with its reason. A request that cannot be read is refused.
platform::ServerResponse ServeRelayPlugin(Store& store, const platform::ServerRequest& request);

// The settings an administrator adds to frps's configuration for a plugin
// listening at host:port (loopback).
std::string RelayPluginSettings(const std::string& hostPort);

}  // namespace corvane::server
