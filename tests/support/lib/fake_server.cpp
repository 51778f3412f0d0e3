/*
 * Answers an HTTP API for accounts, machines, tickets and sessions from memory. A request enters
 * at Serve, is logged, may meet an injected fault, and otherwise goes through Dispatch to a
 * handler that checks the caller, changes the shared State and encodes a record. The public
 * methods read or change that same State from the test's side. One mutex, mu, guards the data and
 * the faults, and logMu guards the request log; neither is taken while the other is held. Neither
 * mutex is recursive, so helpers marked as needing mu must not lock it again.
 */
#include "support/lib/fake_server.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <utility>

#include "common/frpcgen/frpcgen.hpp"
#include "common/json/record.hpp"
#include "common/keys/keys.hpp"
#include "common/types/codec.hpp"
#include "platform/net/tcp.hpp"

namespace corvane::testing {

namespace {

using platform::ServerRequest;
using platform::ServerResponse;

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::int64_t kTicketLifetimeSeconds = 60;

// Compares secrets in time that depends on their lengths only, so a caller
// cannot learn a token's leading characters from answer times.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Only the seconds move; the fraction of the current second is kept, so a lifetime runs its full
// length.
json::Time SecondsFromNow(std::int64_t seconds) {
  json::Time t = json::Time::NowUtc();
  t.unixSeconds += seconds;
  return t;
}

// The expiry instant itself counts as passed: for 100 s and 500 ns, a clock at 100 s and 499 ns
// gives false and one at 100 s and 500 ns gives true.
bool HasPassed(const json::Time& t) {
  const json::Time now = json::Time::NowUtc();
  return now.unixSeconds > t.unixSeconds ||
         (now.unixSeconds == t.unixSeconds && now.nanos >= t.nanos);
}

ServerResponse JsonResponse(int status, std::string body) {
  ServerResponse res;
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = std::move(body);
  return res;
}

// If the message cannot be encoded, the empty object keeps the body valid JSON and the status
// still reaches the client.
ServerResponse ErrorResponse(int status, const std::string& message) {
  Result<std::string> body = json::Encode(types::ErrorBody{message});
  return JsonResponse(status, body ? *body : std::string("{}"));
}

// A record that cannot be encoded becomes a 500 with the reason, so handlers can return this
// result directly.
template <class R>
ServerResponse RecordResponse(const R& record) {
  Result<std::string> body = json::Encode(record);
  if (!body) return ErrorResponse(500, "encode answer: " + body.error().Text());
  return JsonResponse(200, std::move(*body));
}

// A success without a body.
ServerResponse EmptyResponse() {
  ServerResponse res;
  res.status = 200;
  return res;
}

// Decodes the request body into the record, or gives the 400 answer.
template <class R>
std::expected<R, ServerResponse> DecodeBody(const ServerRequest& req) {
  // Value-initialised, so plain fields have defined values before decoding starts.
  R record{};
  if (Status st = json::Decode(req.body, record); !st) {
    return std::unexpected(ErrorResponse(400, "invalid request body: " + st.error().Text()));
  }
  return record;
}

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
std::int64_t FreeLoopbackPort() {
  // Port 0 lets the system choose. The probe lives no longer than this function, so the number is
  // not reserved and another process may take it before the caller uses it.
  Result<platform::TcpListener> probe = platform::TcpListener::Bind("127.0.0.1", 0);
  return probe ? probe->Port() : 0;
}

// "/api/machines/42/rotate-key" against "/api/machines/{}/rotate-key": the
// segment in braces must be a decimal number that fits int64.
bool MatchPath(std::string_view pattern, std::string_view path, std::int64_t& id) {
  // For the example above, the first pass compares the 14 characters of /api/machines/, reads 42
  // into id and leaves /rotate-key on both sides, which the second pass compares whole. A pattern
  // that ends in braces leaves the loop instead, and the path must then be used up too.
  while (!pattern.empty()) {
    const std::size_t brace = pattern.find("{}");
    if (brace == std::string_view::npos) return pattern == path;
    if (path.substr(0, brace) != pattern.substr(0, brace)) return false;
    path.remove_prefix(brace);
    pattern.remove_prefix(brace + 2);
    std::size_t digits = 0;
    while (digits < path.size() && path[digits] >= '0' && path[digits] <= '9') ++digits;
    if (digits == 0) return false;
    // Signs were ruled out by the digit count, and a number too large for int64 comes back as an
    // error. The id may already be written when a later part of the path fails to match, so it
    // means something only when the result is true.
    auto [end, ec] = std::from_chars(path.data(), path.data() + digits, id);
    if (ec != std::errc() || end != path.data() + digits) return false;
    path.remove_prefix(digits);
  }
  return path.empty();
}

}  // namespace

// Tells an absent header (nullopt) from one that is present but empty.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  const std::string* value = headers.Get(name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

struct FakeServer::State {
  struct Account {
    std::string user;
    std::string password;
  };
  struct AccessToken {
    std::string token;
    std::string user;
    // Shared by the access and refresh token issued together, so that both can be found or revoked
    // as one.
    std::int64_t pair = 0;
    json::Time expiresAt;
    bool expired = false;  // expired on demand
    bool revoked = false;  // replaced by a password change
  };
  struct RefreshToken {
    std::string token;
    std::string user;
    std::int64_t pair = 0;
    bool spent = false;  // renewed once already, or revoked
  };
  struct MachineEntry {
    types::Machine record;
    MachineSecrets secrets;
  };
  struct Ticket {
    std::string code;
    std::string user;
    std::int64_t machineId = 0;
    json::Time expiresAt;
    bool used = false;
  };
  // RespondWith and its siblings fill this by position, so the order of the first five fields
  // matters. The status and body serve Respond only, the delay serves Delay only.
  struct Fault {
    enum class Kind { Respond, Delay, Drop };
    std::string method;
    std::string path;
    Kind kind = Kind::Respond;
    int status = 0;
    std::string body{};
    std::chrono::milliseconds delay{0};
    FaultTimes times = FaultTimes::Once;
  };

  mutable std::mutex mu;  // guards everything below except the request log
  std::vector<Account> accounts;
  std::vector<AccessToken> accessTokens;
  std::vector<RefreshToken> refreshTokens;
  std::int64_t lastPair = 0;
  std::chrono::seconds accessLifetime{3600};
  // The Find functions return pointers into these vectors. Such a pointer holds only while mu is
  // held and until the vector grows or loses an entry.
  std::vector<MachineEntry> machines;
  std::int64_t lastMachineId = 0;
  std::vector<Ticket> tickets;
  std::vector<SessionRecord> sessions;
  std::int64_t lastSessionId = 0;
  RelaySettings relay;
  // 0 means that Redeem picks a free port for each session.
  std::int64_t bindPort = 0;
  std::int64_t rdpPort = 3389;
  // Appended as it stands to the end of each generated configuration.
  std::string configTail;
  std::vector<Fault> faults;
  bool stopping = false;
  std::condition_variable stopCv;  // wakes injected delays at destruction

  mutable std::mutex logMu;
  mutable std::condition_variable logCv;  // signalled when the log grows
  std::vector<RecordedRequest> log;

  // --- Lookups; mu held ---

  Account* FindAccount(std::string_view user) {
    for (Account& a : accounts) {
      if (a.user == user) return &a;
    }
    return nullptr;
  }
  // Runs through the whole list even after a match, so the time taken does not show where the
  // token stands. Expired and revoked tokens are found too; callers judge their state.
  AccessToken* FindAccess(std::string_view token) {
    AccessToken* found = nullptr;
    for (AccessToken& t : accessTokens) {
      if (SameSecret(t.token, token)) found = &t;
    }
    return found;
  }
  RefreshToken* FindRefresh(std::string_view token) {
    RefreshToken* found = nullptr;
    for (RefreshToken& t : refreshTokens) {
      if (SameSecret(t.token, token)) found = &t;
    }
    return found;
  }
  MachineEntry* FindMachine(std::int64_t id) {
    for (MachineEntry& m : machines) {
      if (m.record.id == id) return &m;
    }
    return nullptr;
  }
  MachineEntry* FindMachineByKey(std::string_view key) {
    MachineEntry* found = nullptr;
    for (MachineEntry& m : machines) {
      if (SameSecret(m.secrets.machineKey, key)) found = &m;
    }
    return found;
  }
  // Covers the three ways a token ends: expired on demand, revoked, or past its time.
  bool AccessUsable(const AccessToken& t) const {
    return !t.expired && !t.revoked && !HasPassed(t.expiresAt);
  }

  // Adds a new pair and leaves the user's earlier pairs as they are, so several sign-ins can be
  // live together. The expiry is worked out here, so a later change of lifetime does not touch
  // tokens already issued. No account is required for the user. Requires mu.
  types::LoginResponse IssuePair(const std::string& user) {
    const std::int64_t pair = ++lastPair;
    AccessToken access{"at-" + keys::RandomHex(24), user, pair,
                       SecondsFromNow(accessLifetime.count())};
    RefreshToken refresh{"rt-" + keys::RandomHex(24), user, pair};
    accessTokens.push_back(access);
    refreshTokens.push_back(refresh);
    return types::LoginResponse{access.token, refresh.token, access.expiresAt};
  }

  // Ends one sign-in only; other pairs of the same user keep working. Requires mu.
  void RevokePair(std::int64_t pair) {
    for (AccessToken& t : accessTokens) {
      if (t.pair == pair) t.revoked = true;
    }
    for (RefreshToken& t : refreshTokens) {
      if (t.pair == pair) t.spent = true;
    }
  }

  // An empty key asks for a generated one. Duplicate keys are not checked here; Bind does that
  // before calling. The result is the id rather than a pointer, so a caller that needs the entry
  // looks it up after the vector has grown. Requires mu.
  std::int64_t CreateMachine(const std::string& user, const types::BindRequest& bind,
                             const std::string& machineKey) {
    MachineEntry m;
    // Counts upward from 1 and is not lowered by a deletion, so an id is not reused while the
    // server lives.
    m.record.id = ++lastMachineId;
    m.record.name = bind.name;
    m.record.osInfo = bind.osInfo;
    m.record.agentVersion = bind.agentVersion;
    m.record.status = "active";
    m.record.configVersion = 1;
    m.record.createdAt = json::Time::NowUtc();
    m.secrets.user = user;
    m.secrets.machineKey = machineKey.empty() ? keys::NewMachineKey() : machineKey;
    m.secrets.proxyName = "rdp-" + std::to_string(m.record.id) + "-" + keys::RandomHex(4);
    m.secrets.secretKey = keys::RandomHex(16);
    machines.push_back(std::move(m));
    return lastMachineId;
  }

  // The frpc configuration body publishing the machine's RDP port as an
  // STCP proxy; the agent puts its own log settings in front of it.
  std::string ConfigText(const MachineEntry& m) const {
    // In TOML, a key belongs to the table header above it, so the server and auth keys must come
    // before [[proxies]]. For the same reason, plain keys in the tail fall into the proxy's table
    // unless the tail opens a table of its own. Relay, port and tail are read at each call, so a
    // setter takes effect in the next text without raising the version.
    std::string out;
    out += "serverAddr = " + frpcgen::Quote(relay.addr) + "\n";
    out += "serverPort = " + std::to_string(relay.port) + "\n";
    out += "auth.token = " + frpcgen::Quote(relay.token) + "\n\n";
    out += "[[proxies]]\n";
    out += "name = " + frpcgen::Quote(m.secrets.proxyName) + "\n";
    out += "type = \"stcp\"\n";
    out += "secretKey = " + frpcgen::Quote(m.secrets.secretKey) + "\n";
    out += "localIP = \"127.0.0.1\"\n";
    out += "localPort = " + std::to_string(rdpPort) + "\n";
    return out + configTail;
  }

  // The oldest fault with exactly this method and path wins. Two single-use faults for one path,
  // say a 500 and then a 503, therefore answer two successive requests in that order. A fault that
  // is not single-use stays in place and hides later ones for the same request. Requires mu.
  std::optional<Fault> TakeFault(const std::string& method, const std::string& path) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->method != method || it->path != path) continue;
      // Copied first, because the erase below destroys the entry.
      Fault f = *it;
      if (f.times == FaultTimes::Once) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  void AddFault(Fault f) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(f));
  }

  // --- Request handling; each handler takes mu itself ---

  // The signed-in user of a user request, or its 401 answer. mu held.
  std::expected<std::string, ServerResponse> RequireUser(const ServerRequest& req) {
    const std::string* auth = req.headers.Get("Authorization");
    // The size test refuses a header with the prefix but no token after it. The prefix is compared
    // without regard to case, so bearer in small letters passes as well.
    if (auth == nullptr || auth->size() <= kBearerPrefix.size() ||
        !platform::EqualFoldAscii(std::string_view(*auth).substr(0, kBearerPrefix.size()),
                                  kBearerPrefix)) {
      return std::unexpected(ErrorResponse(401, "missing bearer token"));
    }
    const AccessToken* t = FindAccess(std::string_view(*auth).substr(kBearerPrefix.size()));
    // Revoked is tested before expired, so a token that is both reports invalid token. The
    // separate messages let a test tell the two cases apart.
    if (t == nullptr || t->revoked) return std::unexpected(ErrorResponse(401, "invalid token"));
    if (!AccessUsable(*t)) return std::unexpected(ErrorResponse(401, "token expired"));
    return t->user;
  }

  // The machine of an agent request (by its X-Machine-Key), or its 401 answer. mu held.
  std::expected<MachineEntry*, ServerResponse> RequireMachineKey(const ServerRequest& req) {
    const std::string* key = req.headers.Get("X-Machine-Key");
    if (key == nullptr || key->empty()) {
      return std::unexpected(ErrorResponse(401, "missing machine key"));
    }
    MachineEntry* m = FindMachineByKey(*key);
    if (m == nullptr) return std::unexpected(ErrorResponse(401, "unknown machine key"));
    return m;
  }

  // The user's machine, or the 404 answer (also for another account's machine). mu held.
  std::expected<MachineEntry*, ServerResponse> UserMachine(const std::string& user,
                                                           std::int64_t id) {
    MachineEntry* m = FindMachine(id);
    if (m == nullptr || m->secrets.user != user) {
      return std::unexpected(ErrorResponse(404, "machine not found"));
    }
    return m;
  }

  ServerResponse Login(const ServerRequest& req, std::int64_t) {
    auto body = DecodeBody<types::LoginRequest>(req);
    if (!body) return body.error();
    std::lock_guard lock(mu);
    // Null for an unknown user. The checks below also turn away an account whose stored password
    // is empty, even when the request sends an empty one.
    const Account* a = FindAccount(body->username);
    // The password is compared even for an unknown user's empty one, so
    // both failures take the same path.
    const bool ok = SameSecret(a ? a->password : std::string(), body->password) && a != nullptr &&
                    !a->password.empty();
    if (!ok) return ErrorResponse(401, "invalid username or password");
    return RecordResponse(IssuePair(a->user));
  }

  // Needs no valid bearer: the access token it carries is usually the
  // expired one. Each refresh token renews once.
  ServerResponse Refresh(const ServerRequest& req, std::int64_t) {
    auto body = DecodeBody<types::RefreshRequest>(req);
    if (!body) return body.error();
    std::lock_guard lock(mu);
    RefreshToken* t = FindRefresh(body->refreshToken);
    if (t == nullptr || t->spent) return ErrorResponse(401, "refresh token revoked");
    // Spent before the new pair is made, so sending the same token again gives 401. The old access
    // token is not revoked and works until it expires.
    t->spent = true;
    // Copied because IssuePair appends to refreshTokens, which may move the entries and leave t
    // dangling.
    const std::string user = t->user;
    return RecordResponse(IssuePair(user));
  }

  ServerResponse ChangePassword(const ServerRequest& req, std::int64_t) {
    std::lock_guard lock(mu);
    auto user = RequireUser(req);
    if (!user) return user.error();
    auto body = DecodeBody<types::ChangePasswordRequest>(req);
    if (!body) return body.error();
    // Null when the tokens came from IssueTokens for a user without an account; that case gets the
    // same 400 as a wrong old password.
    Account* a = FindAccount(*user);
    if (a == nullptr || !SameSecret(a->password, body->oldPassword)) {
      return ErrorResponse(400, "old password is incorrect");
    }
    if (body->newPassword.empty()) return ErrorResponse(400, "new password must not be empty");
    a->password = body->newPassword;
    const std::string* auth = req.headers.Get("Authorization");
    // RequireUser accepted this same header under the same lock, so neither the header nor the
    // token can be missing here. The pair that made the request ends, and the answer carries its
    // replacement.
    RevokePair(FindAccess(std::string_view(*auth).substr(kBearerPrefix.size()))->pair);
    return RecordResponse(IssuePair(*user));
  }

  ServerResponse ListMachines(const ServerRequest& req, std::int64_t) {
    std::lock_guard lock(mu);
    auto user = RequireUser(req);
    if (!user) return user.error();
    types::MachineList list;
    for (const MachineEntry& m : machines) {
      if (m.secrets.user == *user) list.push_back(m.record);
    }
    return RecordResponse(list);
  }

  ServerResponse Bind(const ServerRequest& req, std::int64_t) {
    std::lock_guard lock(mu);
    auto user = RequireUser(req);
    if (!user) return user.error();
    const std::string* key = req.headers.Get("X-Machine-Key");
    if (key == nullptr || key->empty()) return ErrorResponse(400, "missing machine key");
    // Keys must differ between machines, because an agent request is matched to its machine by key
    // alone.
    if (FindMachineByKey(*key) != nullptr) return ErrorResponse(409, "machine key already in use");
    auto body = DecodeBody<types::BindRequest>(req);
    if (!body) return body.error();
    // Looked up after the entry was added, so the pointer is valid, and it cannot be null because
    // mu has been held throughout.
    MachineEntry* m = FindMachine(CreateMachine(*user, *body, *key));
    return RecordResponse(
        types::BindResponse{m->record.id, ConfigText(*m), m->record.configVersion});
  }

  ServerResponse PatchMachine(const ServerRequest& req, std::int64_t id) {
    std::lock_guard lock(mu);
    auto user = RequireUser(req);
    if (!user) return user.error();
    auto m = UserMachine(*user, id);
    if (!m) return m.error();
    auto body = DecodeBody<types::PatchMachineRequest>(req);
    if (!body) return body.error();
    // Both fields are checked before either is written, so a refused request changes nothing: a
    // good name sent with an unknown status gives 400 and the old name stays. Fields missing from
    // the body are left alone.
    if (body->status && *body->status != "active" && *body->status != "revoked") {
      return ErrorResponse(400, "status must be active or revoked");
    }
    if (body->name && body->name->empty()) return ErrorResponse(400, "name must not be empty");
    if (body->name) (*m)->record.name = *body->name;
    if (body->status) (*m)->record.status = *body->status;
    return RecordResponse((*m)->record);
  }

  ServerResponse DeleteMachine(const ServerRequest& req, std::int64_t id) {
    std::lock_guard lock(mu);
    auto user = RequireUser(req);
    if (!user) return user.error();
    auto m = UserMachine(*user, id);
    if (!m) return m.error();
    // Later entries move down, so m must not be used after this. Tickets and sessions of the
    // machine remain; redeeming such a ticket ends in 404 when the machine is looked up.
    std::erase_if(machines, [id](const MachineEntry& e) { return e.record.id == id; });
    return EmptyResponse();
  }

  // Replaces the proxy's secret key, not the machine key, so the agent can still identify itself.
  // Raising the version is what makes the next heartbeat tell the agent to fetch the new
  // configuration.
  ServerResponse RotateKey(const ServerRequest& req, std::int64_t id) {
    std::lock_guard lock(mu);
    auto user = RequireUser(req);
    if (!user) return user.error();
    auto m = UserMachine(*user, id);
    if (!m) return m.error();
    (*m)->secrets.secretKey = keys::RandomHex(16);
    return RecordResponse(types::RotateKeyResponse{++(*m)->record.configVersion});
  }

  ServerResponse CreateTicket(const ServerRequest& req, std::int64_t id) {
    std::lock_guard lock(mu);
    auto user = RequireUser(req);
    if (!user) return user.error();
    auto m = UserMachine(*user, id);
    if (!m) return m.error();
    // Redeem checks the status again, since the machine can be revoked after the ticket was given
    // out.
    if ((*m)->record.status == "revoked") return ErrorResponse(403, "machine is disabled");
    Ticket t{"tk-" + keys::RandomHex(16), *user, id, SecondsFromNow(kTicketLifetimeSeconds)};
    tickets.push_back(t);
    return RecordResponse(types::TicketResponse{t.code, t.expiresAt});
  }

  ServerResponse Redeem(const ServerRequest& req, std::int64_t) {
    std::unique_lock lock(mu);
    auto user = RequireUser(req);
    if (!user) return user.error();
    auto body = DecodeBody<types::RedeemRequest>(req);
    if (!body) return body.error();
    Ticket* ticket = nullptr;
    for (Ticket& t : tickets) {
      if (SameSecret(t.code, body->code)) ticket = &t;
    }
    // Another account's ticket is not consumed: only its owner may spend it.
    if (ticket == nullptr || ticket->used || ticket->user != *user) {
      return ErrorResponse(404, "ticket not found or already used");
    }
    // Marked before the remaining checks, so a ticket is spent even when they fail. An expired
    // ticket gives 410 the first time and 404 after that.
    ticket->used = true;
    if (HasPassed(ticket->expiresAt)) return ErrorResponse(410, "ticket expired");
    auto m = UserMachine(*user, ticket->machineId);
    if (!m) return m.error();
    if ((*m)->record.status == "revoked") return ErrorResponse(403, "machine is disabled");
    SessionRecord session{++lastSessionId, ticket->machineId, *user, bindPort, false};
    // The chosen port goes into the stored session as well, so Sessions() shows the port the
    // client was told. It stays 0 if no free port could be had.
    if (session.bindPort == 0) session.bindPort = FreeLoopbackPort();
    sessions.push_back(session);
    types::RedeemResponse res{session.id,
                              relay.addr,
                              relay.port,
                              relay.token,
                              (*m)->secrets.proxyName,
                              (*m)->secrets.secretKey,
                              session.bindPort};
    return RecordResponse(res);
  }

  ServerResponse EndSession(const ServerRequest& req, std::int64_t id) {
    std::lock_guard lock(mu);
    auto user = RequireUser(req);
    if (!user) return user.error();
    for (SessionRecord& s : sessions) {
      // Another user's session gives the same 404 as an unknown one. Ending a session twice
      // succeeds both times.
      if (s.id == id && s.user == *user) {
        s.ended = true;
        return EmptyResponse();
      }
    }
    return ErrorResponse(404, "session not found");
  }

  ServerResponse Heartbeat(const ServerRequest& req, std::int64_t) {
    std::lock_guard lock(mu);
    auto m = RequireMachineKey(req);
    if (!m) return m.error();
    auto body = DecodeBody<types::HeartbeatRequest>(req);
    if (!body) return body.error();
    types::Machine& rec = (*m)->record;
    // No timer clears this; once a heartbeat has come, the machine stays online until SetOnline
    // says otherwise.
    rec.online = true;
    rec.lastSeenAt = json::Time::NowUtc();
    rec.agentVersion = body->agentVersion;
    rec.rdpAvailable = body->rdpAvailable;
    // Any difference means the agent runs another configuration than the
    // machine's current one and must fetch it.
    const bool updated = body->configVersion != rec.configVersion;
    return RecordResponse(types::HeartbeatResponse{rec.configVersion, rec.status, updated});
  }

  // Text and version are read under one lock, so a rotation cannot slip between them and pair a
  // new key with an old version.
  ServerResponse AgentConfig(const ServerRequest& req, std::int64_t) {
    std::lock_guard lock(mu);
    auto m = RequireMachineKey(req);
    if (!m) return m.error();
    return RecordResponse(types::AgentConfigResponse{ConfigText(**m), (*m)->record.configVersion});
  }

  using Route = ServerResponse (State::*)(const ServerRequest&, std::int64_t);
  struct RouteEntry {
    const char* method;
    const char* pattern;
    Route route;
  };

  ServerResponse Dispatch(const ServerRequest& req) {
    static const RouteEntry kRoutes[] = {
        {"POST", "/api/auth/login", &State::Login},
        {"POST", "/api/auth/refresh", &State::Refresh},
        {"POST", "/api/auth/change-password", &State::ChangePassword},
        {"GET", "/api/machines", &State::ListMachines},
        {"POST", "/api/machines", &State::Bind},
        {"PATCH", "/api/machines/{}", &State::PatchMachine},
        {"DELETE", "/api/machines/{}", &State::DeleteMachine},
        {"POST", "/api/machines/{}/rotate-key", &State::RotateKey},
        {"POST", "/api/machines/{}/connect-tickets", &State::CreateTicket},
        {"POST", "/api/tickets/redeem", &State::Redeem},
        {"POST", "/api/sessions/{}/end", &State::EndSession},
        {"POST", "/api/agent/heartbeat", &State::Heartbeat},
        {"POST", "/api/agent/config", &State::AgentConfig},
    };
    bool pathKnown = false;
    for (const RouteEntry& r : kRoutes) {
      // Reset for each route, because a failed match may leave a number behind.
      std::int64_t id = 0;
      if (!MatchPath(r.pattern, req.path, id)) continue;
      pathKnown = true;
      // A path can appear under several methods, so a wrong method moves on to the next entry. GET
      // on /api/machines/5 matches the PATCH and DELETE patterns, finds no GET and ends as 405
      // rather than 404.
      if (req.method == r.method) return (this->*r.route)(req, id);
    }
    return pathKnown ? ErrorResponse(405, "method not allowed") : ErrorResponse(404, "not found");
  }
};

FakeServer::FakeServer() : state_(std::make_unique<State>()) {}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(state_->mu);
    // Set under mu so that a delayed request cannot test the flag, miss the wake-up and then sleep
    // on. The server is then destroyed while the state its handler uses still exists.
    state_->stopping = true;
  }
  state_->stopCv.notify_all();
  server_.reset();
}

Result<std::unique_ptr<FakeServer>> FakeServer::Start(FakeServerOptions options) {
  std::unique_ptr<FakeServer> fake(new FakeServer());
  fake->host_ = options.host;
  platform::ServerOptions so;
  so.host = options.host;
  so.port = options.port;
  FakeServer* self = fake.get();
  // The handler keeps a plain pointer, which stays good because the object is on the heap and only
  // its unique_ptr moves. A request may arrive before server_ is set below; Serve does not use
  // that member.
  Result<std::unique_ptr<platform::HttpServer>> server = platform::HttpServer::Start(
      so, [self](const ServerRequest& req) { return self->Serve(req); });
  if (!server) return Fail(Error::Wrap("fake server", server.error()));
  fake->server_ = std::move(*server);
  return fake;
}

// Logging comes first, so requests that meet a fault are recorded too, and a test woken by the log
// knows that the request arrived, not that it was answered. The mutex mu is released before
// Dispatch, because the handlers lock it themselves.
ServerResponse FakeServer::Serve(const ServerRequest& req) {
  {
    std::lock_guard lock(state_->logMu);
    state_->log.push_back(RecordedRequest{req.method, req.target, req.path, req.headers, req.body});
  }
  state_->logCv.notify_all();
  std::optional<State::Fault> fault;
  {
    std::lock_guard lock(state_->mu);
    fault = state_->TakeFault(req.method, req.path);
  }
  if (fault) {
    switch (fault->kind) {
      case State::Fault::Kind::Respond:
        return JsonResponse(fault->status, fault->body);
      case State::Fault::Kind::Drop: {
        // Only an interim status goes out before the connection closes: the
        // client never gets a final answer, as when the connection drops.
        ServerResponse res;
        res.status = 100;
        res.stream = [](platform::StreamWriter&) {};
        return res;
      }
      case State::Fault::Kind::Delay: {
        std::unique_lock lock(state_->mu);
        // Waiting releases mu, so other requests are served during the delay. Leaving this block
        // unlocks it again before the request goes on to its normal handler.
        state_->stopCv.wait_for(lock, fault->delay, [this] { return state_->stopping; });
        if (state_->stopping) return ErrorResponse(503, "server stopping");
        break;
      }
    }
  }
  return state_->Dispatch(req);
}

std::string FakeServer::BaseUrl() const { return "http://" + host_ + ":" + std::to_string(Port()); }

std::uint16_t FakeServer::Port() const { return server_->Port(); }

// Adds the user or replaces the password of an existing one. Unlike a password change over HTTP,
// this revokes no tokens.
void FakeServer::AddAccount(const std::string& user, const std::string& password) {
  std::lock_guard lock(state_->mu);
  if (State::Account* a = state_->FindAccount(user)) {
    a->password = password;
  } else {
    state_->accounts.push_back({user, password});
  }
}

std::optional<std::string> FakeServer::Password(const std::string& user) const {
  std::lock_guard lock(state_->mu);
  // The lookup is a non-const member, callable here because unique_ptr does not pass the constness
  // of this method on to the state.
  const State::Account* a = state_->FindAccount(user);
  if (a == nullptr) return std::nullopt;
  return a->password;
}

// Gives a signed-in state without a login request, so nothing appears in the request log.
TokenPair FakeServer::IssueTokens(const std::string& user) {
  std::lock_guard lock(state_->mu);
  types::LoginResponse pair = state_->IssuePair(user);
  return TokenPair{pair.token, pair.refreshToken};
}

// Searches from the newest access token backwards and returns its pair, whether or not the tokens
// are still usable. After a renewal this is the new pair.
std::optional<TokenPair> FakeServer::CurrentTokens(const std::string& user) const {
  std::lock_guard lock(state_->mu);
  for (auto it = state_->accessTokens.rbegin(); it != state_->accessTokens.rend(); ++it) {
    if (it->user != user) continue;
    for (const State::RefreshToken& r : state_->refreshTokens) {
      if (r.pair == it->pair) return TokenPair{it->token, r.token};
    }
  }
  return std::nullopt;
}

// Touches only tokens that exist now. Refresh tokens stay usable, so a client can renew and carry
// on with a token that is not expired.
void FakeServer::ExpireAccessTokens() {
  std::lock_guard lock(state_->mu);
  for (State::AccessToken& t : state_->accessTokens) t.expired = true;
}

// False means that the token is unknown; one that had already expired still gives true.
bool FakeServer::ExpireAccessToken(const std::string& accessToken) {
  std::lock_guard lock(state_->mu);
  State::AccessToken* t = state_->FindAccess(accessToken);
  if (t == nullptr) return false;
  t->expired = true;
  return true;
}

// Applies to pairs issued from now on. A lifetime of zero gives tokens that have expired by the
// time they are used.
void FakeServer::SetAccessTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mu);
  state_->accessLifetime = lifetime;
}

bool FakeServer::IsAccessTokenValid(const std::string& accessToken) const {
  std::lock_guard lock(state_->mu);
  const State::AccessToken* t = state_->FindAccess(accessToken);
  return t != nullptr && state_->AccessUsable(*t);
}

// Refresh tokens have no expiry time; they end by being renewed or revoked.
bool FakeServer::IsRefreshTokenUsable(const std::string& refreshToken) const {
  std::lock_guard lock(state_->mu);
  const State::RefreshToken* t = state_->FindRefresh(refreshToken);
  return t != nullptr && !t->spent;
}

// Skips the checks that Bind makes: the user needs no account, and a key already in use is not
// refused, in which case a lookup by key finds the newer machine. An empty key gets a generated
// one, which Secrets() returns.
std::int64_t FakeServer::AddMachine(const std::string& user, const std::string& name,
                                    const std::string& machineKey) {
  std::lock_guard lock(state_->mu);
  return state_->CreateMachine(user, types::BindRequest{name, "Test OS", "0.6.0"}, machineKey);
}

// Returns a copy, so later requests do not show in it; call again for the current state.
std::optional<types::Machine> FakeServer::GetMachine(std::int64_t id) const {
  std::lock_guard lock(state_->mu);
  const State::MachineEntry* m = state_->FindMachine(id);
  if (m == nullptr) return std::nullopt;
  return m->record;
}

std::vector<types::Machine> FakeServer::Machines(const std::string& user) const {
  std::lock_guard lock(state_->mu);
  std::vector<types::Machine> out;
  for (const State::MachineEntry& m : state_->machines) {
    if (m.secrets.user == user) out.push_back(m.record);
  }
  return out;
}

std::optional<MachineSecrets> FakeServer::Secrets(std::int64_t id) const {
  std::lock_guard lock(state_->mu);
  const State::MachineEntry* m = state_->FindMachine(id);
  if (m == nullptr) return std::nullopt;
  return m->secrets;
}

// Builds the same text that the bind and agent configuration answers carry.
std::optional<std::string> FakeServer::MachineConfig(std::int64_t id) const {
  std::lock_guard lock(state_->mu);
  const State::MachineEntry* m = state_->FindMachine(id);
  if (m == nullptr) return std::nullopt;
  return state_->ConfigText(*m);
}

bool FakeServer::SetOnline(std::int64_t id, bool online) {
  std::lock_guard lock(state_->mu);
  State::MachineEntry* m = state_->FindMachine(id);
  if (m == nullptr) return false;
  m->record.online = online;
  return true;
}

// Raises the version without changing the text, enough to make the next heartbeat from an agent on
// the old version report an update.
std::optional<std::int64_t> FakeServer::BumpConfigVersion(std::int64_t id) {
  std::lock_guard lock(state_->mu);
  State::MachineEntry* m = state_->FindMachine(id);
  if (m == nullptr) return std::nullopt;
  return ++m->record.configVersion;
}

// Used by configurations and redeemed tickets from now on. Machine versions stay the same, so a
// heartbeat does not announce the change unless BumpConfigVersion is called too.
void FakeServer::SetRelay(RelaySettings relay) {
  std::lock_guard lock(state_->mu);
  state_->relay = std::move(relay);
}

RelaySettings FakeServer::Relay() const {
  std::lock_guard lock(state_->mu);
  return state_->relay;
}

// Sessions already redeemed keep their port; 0 goes back to choosing a free one.
void FakeServer::SetBindPort(std::int64_t port) {
  std::lock_guard lock(state_->mu);
  state_->bindPort = port;
}

void FakeServer::SetRdpPort(std::int64_t port) {
  std::lock_guard lock(state_->mu);
  state_->rdpPort = port;
}

void FakeServer::SetConfigTail(std::string text) {
  std::lock_guard lock(state_->mu);
  state_->configTail = std::move(text);
}

// In the order of redemption, ended sessions included.
std::vector<SessionRecord> FakeServer::Sessions() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions;
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(state_->logMu);
  return state_->log;
}

std::vector<RecordedRequest> FakeServer::RequestsTo(std::string_view path) const {
  std::lock_guard lock(state_->logMu);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : state_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<RecordedRequest> FakeServer::RequestsTo(std::string_view method,
                                                    std::string_view path) const {
  std::lock_guard lock(state_->logMu);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : state_->log) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

// Also restarts the count that WaitForRequests goes by.
void FakeServer::ClearRequests() {
  std::lock_guard lock(state_->logMu);
  state_->log.clear();
}

// Counts what is already in the log, so earlier requests to the path can satisfy it at once; clear
// the log first to wait for new ones. The count covers all methods. False means that the time ran
// out.
bool FakeServer::WaitForRequests(std::string_view path, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->logMu);
  return state_->logCv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(state_->log.begin(), state_->log.end(),
                             [&](const RecordedRequest& r) { return r.path == path; })) >= count;
  });
}

// The handler is skipped, so the request changes no accounts, machines or sessions. The body is
// sent as given, but labelled as JSON whatever it holds.
void FakeServer::RespondWith(std::string method, std::string path, int status, std::string body,
                             FaultTimes times) {
  State::Fault f{std::move(method), std::move(path), State::Fault::Kind::Respond, status,
                 std::move(body)};
  f.times = times;
  state_->AddFault(std::move(f));
}

// Uses the same error record as the handlers, so the client sees the usual shape.
void FakeServer::RespondWithError(std::string method, std::string path, int status,
                                  const std::string& message, FaultTimes times) {
  Result<std::string> body = json::Encode(types::ErrorBody{message});
  RespondWith(std::move(method), std::move(path), status, body ? *body : std::string("{}"), times);
}

// Once the delay is over the request is handled normally. It takes one fault only, so a second one
// for the same path waits for the next request.
void FakeServer::DelayBy(std::string method, std::string path, std::chrono::milliseconds delay,
                         FaultTimes times) {
  State::Fault f{std::move(method), std::move(path), State::Fault::Kind::Delay};
  f.delay = delay;
  f.times = times;
  state_->AddFault(std::move(f));
}

// As with RespondWith, the handler does not run, so the dropped request leaves the state
// unchanged.
void FakeServer::DropConnection(std::string method, std::string path, FaultTimes times) {
  State::Fault f{std::move(method), std::move(path), State::Fault::Kind::Drop};
  f.times = times;
  state_->AddFault(std::move(f));
}

// A request already in its delay works from its own copy of the fault and still waits it out.
void FakeServer::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

}  // namespace corvane::testing
