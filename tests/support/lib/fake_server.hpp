#pragma once
// An in-memory management server for tests and the demo: accounts with token
// pairs whose refresh tokens renew once, machines with their tunnel secrets
// and configuration versions, agent heartbeats, connect tickets and remote
// sessions. It records every request and can be told to answer a given
// status, to wait before answering, or to drop the connection.
//
// Thread-safe: every accessor may be called while requests are served.
// Destruction stops the listener, cuts short any injected delay and waits for
// the handlers still running; nothing runs after the destructor returns.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/types/types.hpp"
#include "platform/net/http_headers.hpp"
#include "platform/net/http_server.hpp"

namespace corvane::testing {

struct FakeServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks a free port
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  platform::HttpHeaders headers;
  std::string body;

  // The first value of the header (name without regard to case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

struct TokenPair {
  std::string accessToken;
  std::string refreshToken;
};

// The relay (frps) that configurations and redeemed sessions point at.
struct RelaySettings {
  std::string addr = "127.0.0.1";
  std::int64_t port = 7000;
  std::string token = "corvane-relay-token";
};

// What the server keeps about a machine beyond its public record.
struct MachineSecrets {
  std::string user;        // owning account
  std::string machineKey;  // the agent's credential (X-Machine-Key)
  std::string proxyName;   // the STCP proxy name handed to visitors as serverName
  std::string secretKey;   // the STCP secret, replaced by a key rotation
};

struct SessionRecord {
  std::int64_t id = 0;
  std::int64_t machineId = 0;
  std::string user;
  std::int64_t bindPort = 0;
  bool ended = false;  // set by the end-session request only
};

enum class FaultTimes { Once, Always };

class FakeServer {
 public:
  // Listening and serving when it returns.
  static Result<std::unique_ptr<FakeServer>> Start(FakeServerOptions options = {});

  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://<host>:<port>", without a trailing slash.
  std::string BaseUrl() const;
  std::uint16_t Port() const;

  // --- Accounts and tokens ---

  // Adds the account or replaces its password.
  void AddAccount(const std::string& user, const std::string& password);
  std::optional<std::string> Password(const std::string& user) const;
  // Mints a fresh pair for the user as a sign-in would, without a request.
  // The user needs no account (such a user just cannot sign in).
  TokenPair IssueTokens(const std::string& user);
  // The pair issued last for the user (by sign-in, renewal, password change
  // or IssueTokens), or nothing when none was issued.
  std::optional<TokenPair> CurrentTokens(const std::string& user) const;
  // Makes every access token issued so far expired: user requests carrying
  // one are answered 401. Tokens issued later are not affected.
  void ExpireAccessTokens();
  // Expires one access token; false when the server never issued it.
  bool ExpireAccessToken(const std::string& accessToken);
  // Lifetime of access tokens issued from now on (default one hour); it is
  // also the "expiresAt" of the sign-in answer.
  void SetAccessTokenLifetime(std::chrono::seconds lifetime);
  // Whether a user request with this bearer token would be accepted now.
  bool IsAccessTokenValid(const std::string& accessToken) const;
  // Whether this refresh token would renew now (known, unspent, unrevoked).
  bool IsRefreshTokenUsable(const std::string& refreshToken) const;

  // --- Machines ---

  // Creates a machine in the user's account as a binding would; an empty
  // machine key gets a random one. Returns its number.
  std::int64_t AddMachine(const std::string& user, const std::string& name,
                          const std::string& machineKey = "");
  std::optional<types::Machine> GetMachine(std::int64_t id) const;
  // The user's machines in ascending order of number.
  std::vector<types::Machine> Machines(const std::string& user) const;
  std::optional<MachineSecrets> Secrets(std::int64_t id) const;
  // The configuration text the agent would fetch now.
  std::optional<std::string> MachineConfig(std::int64_t id) const;
  // false when no such machine.
  bool SetOnline(std::int64_t id, bool online);
  // Raises the machine's configuration version by one (as any change of its
  // configuration does); returns the new version, nothing when no such machine.
  std::optional<std::int64_t> BumpConfigVersion(std::int64_t id);

  // --- Relay and sessions ---

  // Used by configurations and redeemed sessions from now on; machines'
  // configuration versions are left alone (BumpConfigVersion tells agents).
  void SetRelay(RelaySettings relay);
  RelaySettings Relay() const;
  // The loopback port handed out as "bindPort"; 0 (the default) picks a free
  // port at each redemption.
  void SetBindPort(std::int64_t port);
  // The local RDP port that machines' configurations publish (default 3389);
  // configuration versions are left alone, as with SetRelay.
  void SetRdpPort(std::int64_t port);
  // Text added after every configuration from now on, as a hostile or broken
  // server would add it; configuration versions are left alone.
  void SetConfigTail(std::string text);
  std::vector<SessionRecord> Sessions() const;

  // --- Recorded requests (every request, faulted ones included) ---

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const;
  void ClearRequests();
  // Waits until at least count requests to the path (any method) are in the
  // log; false when the time ran out first.
  bool WaitForRequests(std::string_view path, std::size_t count,
                       std::chrono::milliseconds timeout) const;

  // --- Fault injection, per method and exact path ---
  // The first matching fault applies to a request; a Once fault is used up by
  // it. Faulted requests are recorded like any other.

  // Answers the status with this body (Content-Type application/json).
  void RespondWith(std::string method, std::string path, int status, std::string body,
                   FaultTimes times = FaultTimes::Once);
  // Answers the status with the error body {"error": message}.
  void RespondWithError(std::string method, std::string path, int status,
                        const std::string& message, FaultTimes times = FaultTimes::Once);
  // Waits, then handles the request normally. Destruction cuts the wait short.
  void DelayBy(std::string method, std::string path, std::chrono::milliseconds delay,
               FaultTimes times = FaultTimes::Once);
  // Closes the connection without a complete answer: the client sees a
  // transport failure.
  void DropConnection(std::string method, std::string path, FaultTimes times = FaultTimes::Once);
  void ClearFaults();

  struct State;

 private:
  FakeServer();
  platform::ServerResponse Serve(const platform::ServerRequest& request);

  std::unique_ptr<State> state_;
  std::string host_;
  // Declared last: destroyed (stopped and joined) before the state it serves.
  std::unique_ptr<platform::HttpServer> server_;
};

}  // namespace corvane::testing
