#pragma once
// The management server's client: one request building and answer reading
// routine shared by every operation, the renewal of an expired access token
// (once per call, never under /api/auth/), and a process-wide memory of the
// last renewal so that clients made from the same stored session spend a
// refresh token only once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common/types/types.hpp"
#include "platform/net/http_client.hpp"

namespace corvane::apiclient {

// Told whenever a client's token pair changes, so its owner can store it.
// Called while the process-wide renewal lock is held: it must not call back
// into a Client.
using TokenSaverFn = std::function<void(const std::string& token, const std::string& refreshToken)>;

inline constexpr std::chrono::seconds kRequestTimeout{15};

// The most of an answer each operation reads: what its record can need, with
// room to spare, so a broken or hostile server costs little memory. An answer
// past it fails the call (an error answer keeps its status) and its
// connection is dropped unread.
inline constexpr std::size_t kHeartbeatAnswerBytes = 4 << 10;  // a few dozen bytes in practice
inline constexpr std::size_t kRecordAnswerBytes = 16 << 10;    // tokens, a machine, a session
inline constexpr std::size_t kConfigAnswerBytes = 64 << 10;    // a tunnel configuration
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;        // the machine list

// A small value owned by the caller that made it, used by one thread at a time.
class Client {
 public:
  std::string BaseURL;  // scheme, host and port; paths are appended as they stand
  std::shared_ptr<const platform::HttpClient> HTTP;
  std::string Token;         // access token; empty: no Authorization header
  std::string RefreshToken;  // empty: no renewal
  std::string MachineKey;    // empty: no X-Machine-Key header
  TokenSaverFn TokenSaver;

  // Console operations.
  Result<types::LoginResponse> Login(const std::string& username, const std::string& password);
  // On success the new pair is applied to this client (and its saver told).
  Result<types::LoginResponse> ChangePassword(const std::string& oldPassword,
                                              const std::string& newPassword);
  Result<types::MachineList> ListMachines();
  Result<types::Machine> PatchMachine(std::int64_t id, std::optional<std::string> name,
                                      std::optional<std::string> status);
  Status DeleteMachine(std::int64_t id);
  Result<types::RotateKeyResponse> RotateKey(std::int64_t id);
  Result<types::TicketResponse> CreateTicket(std::int64_t id);
  Result<types::RedeemResponse> RedeemTicket(const std::string& code);
  Status EndSession(std::int64_t sessionId);

  // Agent operations.
  Result<types::BindResponse> Bind(const std::string& name, const std::string& osInfo,
                                   const std::string& agentVersion);
  Result<types::HeartbeatResponse> HeartbeatFull(std::int64_t configVersion,
                                                 const std::string& agentVersion,
                                                 bool rdpAvailable);
  Result<types::AgentConfigResponse> AgentConfig();

  // One request with renewal allowed. `body` is the encoded request record
  // (nothing: no body and no Content-Type); `decode`, when given, reads a
  // non-empty success answer into the caller's record. At most `limit` bytes
  // of the answer are read.
  //
  // An error answer (400 and above) gives an API error whose message is the
  // "error" text of the server's error record, made short (ShortText); any
  // other body is named by its status and its first bytes only.
  using Decoder = std::function<Status(std::string_view body)>;
  Status Do(const std::string& method, const std::string& path,
            const std::optional<std::string>& body, const Decoder& decode,
            std::size_t limit = kMaxAnswerBytes);

 private:
  Status doRetry(const std::string& method, const std::string& path,
                 const std::optional<std::string>& body, const Decoder& decode, std::size_t limit,
                 bool allowRenewal);
  platform::HttpRequest newReq(const std::string& method, const std::string& path,
                               const std::optional<std::string>& body, std::size_t limit) const;
  Status autoRefresh();
  Result<types::LoginResponse> refreshLocked();
  void applyTokens(const std::string& token, const std::string& refreshToken);

  template <class Req, class Resp>
  Status call(const std::string& method, const std::string& path, const Req* req, Resp* resp,
              std::size_t limit);
};

// Whether requests to the server at this address travel unencrypted beyond
// this machine: plain http to a host other than loopback. The password and
// every token would then cross the network in the clear.
bool SendsInTheClear(std::string_view baseURL);

// A client for the base address with a fresh HTTP client whose overall
// time-out is 15 seconds; every other field empty. A loopback server is never
// reached through a proxy. A stop request on `stop` ends its calls in flight
// at once (the console's quit).
Client New(std::string baseURL, std::stop_token stop = {});

// The HTTP client New uses, with another time-out (tests use short ones).
std::shared_ptr<const platform::HttpClient> NewHTTP(const std::string& baseURL,
                                                    std::chrono::milliseconds timeout,
                                                    std::stop_token stop = {});

}  // namespace corvane::apiclient
