#pragma once
// The management server's HTTP operations: sign-in and tokens, the account's
// machines, binding, heartbeats and configuration, tickets and sessions. Every
// answer is JSON; a failure carries the error body {"error": text} with a
// short text in the users' language, which the console shows as it is.
//
// Thread-safe: requests are served concurrently; all state is in the store,
// apart from the sign-in throttle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/http_server.hpp"
#include "server/relay/tunnel_config.hpp"
#include "server/store/store.hpp"

namespace corvane::server {

class HeartbeatRecorder;
class PasswordHasher;
class Throttle;

struct ApiSettings {
  Relay relay;
  std::int64_t rdpPort = 3389;  // the port machines publish on their loopback
  std::chrono::seconds accessLifetime{15 * 60};
  std::chrono::seconds refreshLifetime{30 * 24 * 3600};
  std::chrono::seconds ticketLifetime{60};
  std::chrono::milliseconds onlineWindow{kOnlineWindowMillis};  // see IsOnline
  // How long heartbeats wait in memory before they are written together.
  std::chrono::milliseconds heartbeatFlush{1000};
  // The loopback port a redeemed session's visitor listens on is drawn from
  // this range, outside the systems' ephemeral port ranges.
  std::int64_t bindPortFirst = 20000;
  std::int64_t bindPortLast = 29999;
  // Unix milliseconds now; tests move time.
  std::function<std::int64_t()> now;
};

class Api {
 public:
  Api(Store& store, PasswordHasher& passwords, ApiSettings settings);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Destruction writes the heartbeats still in memory.

  // Answers one request and logs one line for it (method, path, status, time
  // and client address; never a body, header or query).
  platform::ServerResponse Serve(const platform::ServerRequest& request);

  struct Call;

 private:
  platform::ServerResponse dispatch(const platform::ServerRequest& request);

  Store& store_;
  PasswordHasher& passwords_;
  ApiSettings settings_;
  std::unique_ptr<Throttle> throttle_;
  std::unique_ptr<HeartbeatRecorder> beats_;  // flushed and joined before the store goes
};

// The answer of GET /healthz: 200 when the store answers, else 503.
platform::ServerResponse Health(Store& store);

}  // namespace corvane::server
