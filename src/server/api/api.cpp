/*
 * Answers the HTTP API used by the console and by the machines' agents, from sign-in and machine
 * management to heartbeats, connect tickets and sessions. Serve times a request around dispatch,
 * which finds a handler by path and method and hands it a Call: the request, one clock reading and
 * access to the shared store, recorder and settings. Handlers for a signed-in user or an agent
 * authenticate first, then decode and check any body, and only then act on the store. Access and
 * refresh tokens, machine keys and ticket codes reach the store only as hashes. Heartbeats go to a
 * recorder instead, and its pending beats are merged into the machines shown to users.
 */
#include "server/api/api.hpp"

#include <charconv>
#include <expected>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "common/json/record.hpp"
#include "common/types/codec.hpp"
#include "platform/net/http_headers.hpp"
#include "platform/secrets/random.hpp"
#include "server/accounts/password.hpp"
#include "server/accounts/secret.hpp"
#include "server/accounts/throttle.hpp"
#include "server/api/heartbeats.hpp"

namespace corvane::server {

using platform::ServerRequest;
using platform::ServerResponse;

namespace {

// The trailing space belongs to the prefix, so its length serves both to compare the scheme and to
// cut out the token.
constexpr std::string_view kBearerPrefix = "Bearer ";
// Longest machine name kept; the console's page shows it in one line.
constexpr std::size_t kMaxNameBytes = 128;
// Counted in characters by Utf8Chars, unlike the name limit above, which is in bytes.
constexpr std::size_t kMinPasswordChars = 8;

// The texts the console shows its users, inside its own context ("出票失败: …").
namespace text {
constexpr const char* kNoToken = "未登录:缺少访问令牌";
constexpr const char* kBadToken = "登录已失效,请重新登录";
constexpr const char* kBadLogin = "用户名或密码错误";
constexpr const char* kDisabled = "账户已被停用";
constexpr const char* kBadRefresh = "刷新令牌无效或已使用,请重新登录";
constexpr const char* kBadOldPassword = "原密码错误";
constexpr const char* kNoMachine = "机器不存在";
constexpr const char* kNoKey = "缺少机器密钥";
constexpr const char* kBadKey = "机器密钥无效(机器不存在或已被删除)";
constexpr const char* kKeyTaken = "机器密钥已被使用";
constexpr const char* kRevoked = "机器已被停用";
constexpr const char* kBadTicket = "票据无效、已过期或已使用";
constexpr const char* kNoSession = "会话不存在";
constexpr const char* kBadBody = "请求格式错误";
constexpr const char* kBadStatus = "状态只能是 active 或 revoked";
constexpr const char* kEmptyName = "名称不能为空";
// Spells out kMaxNameBytes; change the two together.
constexpr const char* kLongName = "名称过长(最多 128 字节)";
// Spells out kMinPasswordChars; change the two together.
constexpr const char* kShortPassword = "新密码至少需要 8 个字符";
constexpr const char* kInternal = "服务端内部错误";
constexpr const char* kNotFound = "接口不存在";
constexpr const char* kMethod = "请求方法不允许";
}  // namespace text

// Several of these bodies carry tokens or tunnel secrets, so no-store keeps them out of any HTTP
// cache on the way.
ServerResponse JsonResponse(int status, std::string body) {
  ServerResponse res;
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.headers.Set("Cache-Control", "no-store");
  res.body = std::move(body);
  return res;
}

// If the message cannot be encoded, the body falls back to an empty object and the status still
// reaches the client.
ServerResponse ErrorResponse(int status, const std::string& message) {
  Result<std::string> body = json::Encode(types::ErrorBody{message});
  return JsonResponse(status, body ? *body : std::string("{}"));
}

// A record that cannot be encoded becomes a 500. That cannot loop, because ErrorResponse has its
// own fallback body.
template <class R>
ServerResponse RecordResponse(const R& record) {
  Result<std::string> body = json::Encode(record);
  if (!body) return ErrorResponse(500, text::kInternal);
  return JsonResponse(200, std::move(*body));
}

ServerResponse EmptyResponse() {
  ServerResponse res;
  res.status = 200;
  return res;
}

// Rounds the seconds down, also before 1970, so that nanos is never negative: -1 ms first gives 0
// s and -1 ms, which becomes -1 s and 999000000 ns.
json::Time TimeOf(std::int64_t unixMillis) {
  json::Time t;
  t.unixSeconds = unixMillis / 1000;
  std::int64_t ms = unixMillis % 1000;
  if (ms < 0) {
    ms += 1000;
    --t.unixSeconds;
  }
  t.nanos = static_cast<std::int32_t>(ms * 1000000);
  return t;
}

std::int64_t Millis(std::chrono::seconds s) { return s.count() * 1000; }

// "/api/machines/42/rotate-key" against "/api/machines/{}/rotate-key": the
// segment in braces must be a positive decimal number that fits int64.
bool MatchPath(std::string_view pattern, std::string_view path, std::int64_t& id) {
  // Each turn consumes the literal text before a {} and the digits standing for it. For the
  // example above, the first turn strips the 14 bytes of "/api/machines/", reads 42 and leaves
  // "/rotate-key" on both sides. A second placeholder would overwrite id, so a pattern should hold
  // one at most.
  while (!pattern.empty()) {
    const std::size_t brace = pattern.find("{}");
    // The literal rest must match in full, so a trailing slash in the path is a mismatch.
    if (brace == std::string_view::npos) return pattern == path;
    if (path.substr(0, brace) != pattern.substr(0, brace)) return false;
    path.remove_prefix(brace);
    pattern.remove_prefix(brace + 2);
    std::size_t digits = 0;
    while (digits < path.size() && path[digits] >= '0' && path[digits] <= '9') ++digits;
    // from_chars would accept a minus sign; counting the digits first rules out any sign, as well
    // as an empty segment.
    if (digits == 0) return false;
    auto [end, ec] = std::from_chars(path.data(), path.data() + digits, id);
    // A number too big for int64 comes back as an error instead of wrapping, and 0 fails the last
    // test. Leading zeros pass, so 042 is read as 42.
    if (ec != std::errc() || end != path.data() + digits || id <= 0) return false;
    path.remove_prefix(digits);
  }
  // Reached when the pattern ended in a placeholder: nothing may follow the digits.
  return path.empty();
}

// A name as the console's users see it: not empty, one line, bounded.
std::optional<std::string> NameProblem(const std::string& name) {
  if (name.empty()) return text::kEmptyName;
  if (name.size() > kMaxNameBytes) return text::kLongName;
  return std::nullopt;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives the number of
// code points: "密码" is six bytes and counts as 2. It does not check that the text is valid UTF-8.
std::size_t Utf8Chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// One request on its way through the handlers.
struct Api::Call {
  // The Api and the request are borrowed, so a Call must not outlive the dispatch that made it.
  Api& api;
  const ServerRequest& req;
  // Unix milliseconds, read once per request, so that token checks, expiry times and the online
  // state all agree on the same instant.
  std::int64_t now;

  Store& store() { return api.store_; }
  HeartbeatRecorder& beats() { return *api.beats_; }
  const ApiSettings& settings() { return api.settings_; }

  // A failed store operation: logged with its cause, answered without it.
  ServerResponse Internal(const Error& e) {
    log::Line("server: " + req.method + " " + req.path + ": " + e.Text());
    return ErrorResponse(500, text::kInternal);
  }

  // Any decoding error becomes the same 400, without its cause. The error side is a complete
  // response, which the handler returns as it is.
  template <class R>
  std::expected<R, ServerResponse> Body() {
    R record{};
    if (Status st = json::Decode(req.body, record); !st) {
      return std::unexpected(ErrorResponse(400, text::kBadBody));
    }
    return record;
  }

  // The signed-in user of a user request, or its 401 answer.
  std::expected<std::int64_t, ServerResponse> User() {
    const std::string* auth = req.headers.Get("Authorization");
    // Demands at least one character after the prefix, and thereby also keeps both substr calls in
    // range. The scheme is compared without regard to case, so "bearer x" is accepted too.
    if (auth == nullptr || auth->size() <= kBearerPrefix.size() ||
        !platform::EqualFoldAscii(std::string_view(*auth).substr(0, kBearerPrefix.size()),
                                  kBearerPrefix)) {
      return std::unexpected(ErrorResponse(401, text::kNoToken));
    }
    const std::string hash = HashSecret(std::string_view(*auth).substr(kBearerPrefix.size()));
    // Two layers to tell apart: the outer Result fails when the store does, which is a 500, while
    // an empty optional inside means that no user was found for the token, which is a 401. The
    // handlers below treat their store calls the same way.
    Result<std::optional<std::int64_t>> user = store().AccessTokenUser(hash, now);
    if (!user) return std::unexpected(Internal(user.error()));
    if (!*user) return std::unexpected(ErrorResponse(401, text::kBadToken));
    return **user;
  }

  // The machine of an agent request (by its X-Machine-Key), refused when it is
  // unknown or disabled.
  std::expected<MachineRow, ServerResponse> Agent() {
    // A missing or unknown key answers 401, a known but disabled machine 403, so an agent can tell
    // the two apart.
    const std::string* key = req.headers.Get("X-Machine-Key");
    if (key == nullptr || key->empty()) return std::unexpected(ErrorResponse(401, text::kNoKey));
    Result<std::optional<MachineRow>> m = store().MachineByKey(HashSecret(*key));
    if (!m) return std::unexpected(Internal(m.error()));
    if (!*m) return std::unexpected(ErrorResponse(401, text::kBadKey));
    // Anything but "active" is refused, so a new status would lock its machines out until it is
    // allowed here.
    if ((*m)->status != "active") return std::unexpected(ErrorResponse(403, text::kRevoked));
    return **m;
  }

  // Sets only what the console may show; the proxy name, the tunnel secret and the relay token of
  // the row are left out.
  types::Machine Public(const MachineRow& stored) {
    // The last beats may still sit in the recorder, so the stored row can lag behind. Merging them
    // first keeps the online state and the last-seen time current.
    const MachineRow m = WithPending(stored, *api.beats_);
    types::Machine out;
    out.id = m.id;
    out.name = m.name;
    out.osInfo = m.osInfo;
    out.agentVersion = m.agentVersion;
    out.status = m.status;
    out.online = IsOnline(m, now, settings().onlineWindow.count());
    out.rdpAvailable = m.rdpAvailable;
    // Stays unset for a machine that has not been heard from yet.
    if (m.lastSeenAt) out.lastSeenAt = TimeOf(*m.lastSeenAt);
    out.configVersion = m.configVersion;
    out.createdAt = TimeOf(m.createdAt);
    return out;
  }

  // A new token family's first pair, or the next pair of one; the clear
  // tokens go to the client, their hashes to the store.
  struct Pair {
    types::LoginResponse answer;
    NewTokenPair stored;
  };
  // Only builds the pair: nothing is valid until the caller hands the stored half to the store.
  // The answer tells the client when the access token ends, but not when the refresh token does.
  Pair NewPair() {
    Pair p;
    p.answer.token = NewSecret();
    p.answer.refreshToken = NewSecret();
    p.stored.accessHash = HashSecret(p.answer.token);
    p.stored.accessExpiresAt = now + Millis(settings().accessLifetime);
    p.stored.refreshHash = HashSecret(p.answer.refreshToken);
    p.stored.refreshExpiresAt = now + Millis(settings().refreshLifetime);
    p.answer.expiresAt = TimeOf(p.stored.accessExpiresAt);
    return p;
  }

  // The hashes are stored before the clear tokens are sent, so a client is not handed a pair the
  // store failed to save.
  ServerResponse IssueFamily(std::int64_t userId) {
    Pair p = NewPair();
    if (Status st = store().AddTokenFamily(userId, p.stored, now); !st) return Internal(st.error());
    return RecordResponse(p.answer);
  }

  // Both ends of the range are included: for 40000 to 40009 the span is 10, and a random 23 gives
  // 40003. The last port may equal the first but must not lie below it, or the span would no
  // longer be a usable divisor.
  std::int64_t BindPort() {
    const ApiSettings& s = settings();
    const std::uint64_t span = static_cast<std::uint64_t>(s.bindPortLast - s.bindPortFirst) + 1;
    std::uint64_t r = 0;
    // A port is no secret: a failing random source just gives the first one.
    (void)platform::SecureRandom(reinterpret_cast<unsigned char*>(&r), sizeof r);
    return s.bindPortFirst + static_cast<std::int64_t>(r % span);
  }
};

namespace {

using Call = Api::Call;

// --- Sign-in and tokens ---

ServerResponse Login(Call& c, Throttle& throttle, PasswordHasher& passwords) {
  auto body = c.Body<types::LoginRequest>();
  if (!body) return body.error();
  const auto clock = Throttle::Clock::now();
  // The prefixes keep a user name that looks like an address from sharing that address's counter.
  const std::string userKey = "user:" + body->username;
  const std::string addrKey = "addr:" + c.req.remoteAddr;
  // This account signed in from here a moment ago: the address's failures,
  // likely its owner's typos, do not slow it.
  const std::string provenKey = userKey + "\n" + addrKey;
  // The longer of the two waits applies: 5 s for the account and 30 s for the address make 30 s,
  // or 5 s when this pair is trusted. Trust lifts only the address's share; the account's own wait
  // still holds.
  const auto wait = std::max(throttle.Wait(userKey, clock), throttle.Trusted(provenKey, clock)
                                                                ? std::chrono::seconds(0)
                                                                : throttle.Wait(addrKey, clock));
  // Comes before the lookup and the hashing, so a throttled attempt costs neither and is not
  // counted as another failure.
  if (wait.count() > 0) {
    ServerResponse res =
        ErrorResponse(429, "登录失败次数过多,请 " + std::to_string(wait.count()) + " 秒后再试");
    res.headers.Set("Retry-After", std::to_string(wait.count()));
    return res;
  }
  Result<std::optional<UserRow>> user = c.store().FindUser(body->username);
  if (!user) return c.Internal(user.error());
  // An unknown name costs one hash like a wrong password, and reads the same.
  const bool ok = *user ? passwords.Verify((*user)->passwordHash, body->password)
                        : (passwords.VerifyUnknownAccount(body->password), false);
  // ok is true only when Verify ran on a found row, so the code after this block may dereference
  // *user.
  if (!ok) {
    throttle.Failed(userKey, clock);
    throttle.Failed(addrKey, clock);
    return ErrorResponse(401, text::kBadLogin);
  }
  // Success is reported for the account alone. The address keeps its failures, so signing in to
  // one account does not wipe out what was counted against others from there.
  throttle.Succeeded(userKey);
  throttle.Trust(provenKey, clock);
  // Checked only after the password matched, so that a wrong password does not reveal that the
  // account is disabled.
  if ((*user)->disabled) return ErrorResponse(403, text::kDisabled);
  if (passwords.NeedsRehash((*user)->passwordHash)) {
    // A stronger hash now that the parameters rose; a failure keeps the old one.
    if (Result<std::string> again = passwords.Hash(body->password); again) {
      (void)c.store().UpdatePasswordHash((*user)->id, (*user)->passwordHash, *again);
    }
  }
  return c.IssueFamily((*user)->id);
}

// Needs no valid bearer: the access token it carries is usually the expired one.
ServerResponse Refresh(Call& c) {
  auto body = c.Body<types::RefreshRequest>();
  if (!body) return body.error();
  if (body->refreshToken.empty()) return ErrorResponse(401, text::kBadRefresh);
  // Made before the outcome is known, because the rotation takes the new hashes in the same call
  // that spends the old token. On any outcome but Rotated the pair is simply dropped.
  Call::Pair next = c.NewPair();
  Result<RefreshResult> r =
      c.store().RotateRefreshToken(HashSecret(body->refreshToken), next.stored, c.now);
  if (!r) return c.Internal(r.error());
  if (r->outcome == RefreshOutcome::Reused) {
    log::Line("server: a spent refresh token was presented again; its family is revoked");
  }
  // A reused token gets the same answer as any other refused one; only the log line above tells
  // them apart.
  if (r->outcome != RefreshOutcome::Rotated) return ErrorResponse(401, text::kBadRefresh);
  return RecordResponse(next.answer);
}

// Asks for the old password on top of the bearer token, so a valid access token alone cannot
// change it.
ServerResponse ChangePassword(Call& c, PasswordHasher& passwords) {
  auto userId = c.User();
  if (!userId) return userId.error();
  auto body = c.Body<types::ChangePasswordRequest>();
  if (!body) return body.error();
  Result<std::optional<UserRow>> user = c.store().UserById(*userId);
  if (!user) return c.Internal(user.error());
  // 400 and not 401, because the access token was accepted and only the body is wrong. An account
  // that vanished since the token check gets the same answer.
  if (!*user || !passwords.Verify((*user)->passwordHash, body->oldPassword)) {
    return ErrorResponse(400, text::kBadOldPassword);
  }
  if (Utf8Chars(body->newPassword) < kMinPasswordChars) {
    return ErrorResponse(400, text::kShortPassword);
  }
  Result<std::string> hash = passwords.Hash(body->newPassword);
  if (!hash) return c.Internal(hash.error());
  // Every session of the account ends; this one goes on with the new pair.
  Result<bool> set = c.store().SetPassword(*userId, *hash);
  if (!set) return c.Internal(set.error());
  return c.IssueFamily(*userId);
}

// --- The account's machines ---

ServerResponse ListMachines(Call& c, std::int64_t) {
  auto userId = c.User();
  if (!userId) return userId.error();
  Result<std::vector<MachineRow>> rows = c.store().ListMachines(*userId);
  if (!rows) return c.Internal(rows.error());
  types::MachineList list;
  for (const MachineRow& m : *rows) list.push_back(c.Public(m));
  return RecordResponse(list);
}

// Name and status are each optional, and both are checked before the single store call, so a bad
// name cannot leave a status change behind.
ServerResponse PatchMachine(Call& c, std::int64_t id) {
  auto userId = c.User();
  if (!userId) return userId.error();
  auto body = c.Body<types::PatchMachineRequest>();
  if (!body) return body.error();
  if (body->status && *body->status != "active" && *body->status != "revoked") {
    return ErrorResponse(400, text::kBadStatus);
  }
  if (body->name) {
    if (auto problem = NameProblem(*body->name)) return ErrorResponse(400, *problem);
  }
  Result<std::optional<MachineRow>> m =
      c.store().PatchMachine(*userId, id, body->name, body->status);
  if (!m) return c.Internal(m.error());
  if (!*m) return ErrorResponse(404, text::kNoMachine);
  return RecordResponse(c.Public(**m));
}

// The user's id goes along with the machine's, and a false result answers 404 without saying why
// nothing was deleted.
ServerResponse DeleteMachine(Call& c, std::int64_t id) {
  auto userId = c.User();
  if (!userId) return userId.error();
  Result<bool> gone = c.store().DeleteMachine(*userId, id);
  if (!gone) return c.Internal(gone.error());
  if (!*gone) return ErrorResponse(404, text::kNoMachine);
  return EmptyResponse();
}

// The answer carries only the new version, not the secret. The agent learns of the change from its
// next heartbeat and fetches the new configuration through AgentConfig.
ServerResponse RotateKey(Call& c, std::int64_t id) {
  auto userId = c.User();
  if (!userId) return userId.error();
  Result<std::optional<MachineRow>> m =
      c.store().RotateSecret(*userId, id, NewSecret(kStcpSecretBytes));
  if (!m) return c.Internal(m.error());
  if (!*m) return ErrorResponse(404, text::kNoMachine);
  return RecordResponse(types::RotateKeyResponse{(*m)->configVersion});
}

// --- Binding, heartbeat and configuration ---

ServerResponse Bind(Call& c, std::int64_t) {
  auto userId = c.User();
  if (!userId) return userId.error();
  const std::string* key = c.req.headers.Get("X-Machine-Key");
  // 400 here, although Agent answers 401 for the same missing header: the bearer token has already
  // identified the caller, and the key is merely data to register.
  if (key == nullptr || key->empty()) return ErrorResponse(400, text::kNoKey);
  auto body = c.Body<types::BindRequest>();
  if (!body) return body.error();
  if (auto problem = NameProblem(body->name)) return ErrorResponse(400, *problem);
  NewMachine m;
  m.userId = *userId;
  m.name = body->name;
  m.osInfo = body->osInfo;
  m.agentVersion = body->agentVersion;
  m.keyHash = HashSecret(*key);
  // The proxy name is random instead of derived from the machine's name, which the user chooses
  // and may change later.
  m.proxyName = "rdp-" + NewSecret(8);
  m.secretKey = NewSecret(kStcpSecretBytes);
  m.relayToken = NewSecret(16);
  m.now = c.now;
  Result<MachineRow> row = c.store().AddMachine(m);
  if (!row) {
    // A conflict is the client's to solve, by using another key, so it gets a 409 and is not
    // logged as an internal error.
    if (row.error().Is(ErrorKind::Conflict)) return ErrorResponse(409, text::kKeyTaken);
    return c.Internal(row.error());
  }
  return RecordResponse(types::BindResponse{
      row->id, TunnelConfig(c.settings().relay, *row, c.settings().rdpPort), row->configVersion});
}

// Agent has already refused unknown and disabled machines, so their beats are not recorded. The
// answer uses the row read for that check, and an agent reporting version 3 against a stored 2 is
// told to update just like one that lags behind.
ServerResponse Heartbeat(Call& c, std::int64_t) {
  auto machine = c.Agent();
  if (!machine) return machine.error();
  auto body = c.Body<types::HeartbeatRequest>();
  if (!body) return body.error();
  // Dereferencing the header is valid only because Agent returned an error if it was missing. The
  // beat goes to the recorder, so this handler does no store write of its own.
  c.beats().Record(machine->id, Store::Heartbeat{HashSecret(*c.req.headers.Get("X-Machine-Key")),
                                                 c.now, body->agentVersion, body->rdpAvailable});
  // Any difference means the agent runs another configuration than the
  // machine's current one and must fetch it.
  const bool updated = body->configVersion != machine->configVersion;
  return RecordResponse(types::HeartbeatResponse{machine->configVersion, machine->status, updated});
}

// Needs no body, as the key header alone picks the machine. It uses the same TunnelConfig call as
// Bind, so both build the tunnel in the same way.
ServerResponse AgentConfig(Call& c, std::int64_t) {
  auto m = c.Agent();
  if (!m) return m.error();
  return RecordResponse(types::AgentConfigResponse{
      TunnelConfig(c.settings().relay, *m, c.settings().rdpPort), m->configVersion});
}

// --- Tickets and sessions ---

ServerResponse CreateTicket(Call& c, std::int64_t id) {
  auto userId = c.User();
  if (!userId) return userId.error();
  Result<std::optional<MachineRow>> m = c.store().UserMachine(*userId, id);
  if (!m) return c.Internal(m.error());
  if (!*m) return ErrorResponse(404, text::kNoMachine);
  // Unlike a missing machine, a disabled one gets 403, so the console can say why there is no
  // ticket.
  if ((*m)->status != "active") return ErrorResponse(403, text::kRevoked);
  // The clear code exists only in this answer; the store gets its hash, and Redeem hashes what it
  // receives to find the ticket again.
  const std::string code = NewSecret(24);
  const std::int64_t expiresAt = c.now + Millis(c.settings().ticketLifetime);
  if (Status st = c.store().AddTicket(HashSecret(code), *userId, id, expiresAt); !st) {
    return c.Internal(st.error());
  }
  return RecordResponse(types::TicketResponse{code, TimeOf(expiresAt)});
}

// Unknown, expired, spent and another account's codes get the same answer.
ServerResponse Redeem(Call& c, std::int64_t) {
  auto userId = c.User();
  if (!userId) return userId.error();
  auto body = c.Body<types::RedeemRequest>();
  if (!body) return body.error();
  if (body->code.empty()) return ErrorResponse(404, text::kBadTicket);
  // The port is picked before the code is known to be good, because the store checks the ticket
  // and creates the session in one call.
  Result<std::optional<RedeemResult>> r = c.store().RedeemTicket(
      HashSecret(body->code), *userId, c.now, c.BindPort(), c.req.remoteAddr);
  if (!r) return c.Internal(r.error());
  if (!*r) return ErrorResponse(404, text::kBadTicket);
  const Relay& relay = c.settings().relay;
  // The secret comes from the machine's row as returned by the redemption, not from anything kept
  // in the ticket answer, which held only the code and its expiry.
  return RecordResponse(types::RedeemResponse{(*r)->session.id, relay.addr, relay.port, relay.token,
                                              (*r)->machine.proxyName, (*r)->machine.secretKey,
                                              (*r)->session.bindPort});
}

// The request's clock reading goes along with the user and session ids. When the store reports
// that it ended nothing, the answer is 404.
ServerResponse EndSession(Call& c, std::int64_t id) {
  auto userId = c.User();
  if (!userId) return userId.error();
  Result<bool> ended = c.store().EndSession(*userId, id, c.now);
  if (!ended) return c.Internal(ended.error());
  if (!*ended) return ErrorResponse(404, text::kNoSession);
  return EmptyResponse();
}

}  // namespace

// The store and the hasher are only borrowed and must outlive the Api. The recorder reads
// settings_ because the parameter has been moved from by then, which relies on settings_ being
// declared before beats_ in the class.
Api::Api(Store& store, PasswordHasher& passwords, ApiSettings settings)
    : store_(store),
      passwords_(passwords),
      settings_(std::move(settings)),
      throttle_(std::make_unique<Throttle>()),
      beats_(std::make_unique<HeartbeatRecorder>(store, settings_.heartbeatFlush)) {
  // A caller may supply its own clock; otherwise this is the system clock in Unix milliseconds,
  // the unit that TimeOf and the expiry sums expect.
  if (!settings_.now) {
    settings_.now = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// Defaulted here, where Throttle and HeartbeatRecorder are complete types, as the unique_ptr
// members need in order to delete them.
Api::~Api() = default;

ServerResponse Api::dispatch(const ServerRequest& req) {
  using Route = ServerResponse (*)(Call&, std::int64_t);
  // Each handler takes an id so that one function pointer type fits the whole table; those whose
  // pattern has no {} get 0 and leave the parameter unnamed.
  struct Entry {
    const char* method;
    const char* pattern;
    Route route;
  };
  static const Entry kRoutes[] = {
      {"GET", "/api/machines", &ListMachines},
      {"POST", "/api/machines", &Bind},
      {"PATCH", "/api/machines/{}", &PatchMachine},
      {"DELETE", "/api/machines/{}", &DeleteMachine},
      {"POST", "/api/machines/{}/rotate-key", &RotateKey},
      {"POST", "/api/machines/{}/connect-tickets", &CreateTicket},
      {"POST", "/api/tickets/redeem", &Redeem},
      {"POST", "/api/sessions/{}/end", &EndSession},
      {"POST", "/api/agent/heartbeat", &Heartbeat},
      {"POST", "/api/agent/config", &AgentConfig},
  };
  Call c{*this, req, settings_.now()};
  // Answered without any sign-in. This path and the three auth paths stand outside the table, as
  // their functions do not have the Route signature.
  if (req.path == "/healthz") {
    return req.method == "GET" ? Health(store_) : ErrorResponse(405, text::kMethod);
  }
  const bool post = req.method == "POST";
  if (req.path == "/api/auth/login") {
    return post ? Login(c, *throttle_, passwords_) : ErrorResponse(405, text::kMethod);
  }
  if (req.path == "/api/auth/refresh") return post ? Refresh(c) : ErrorResponse(405, text::kMethod);
  if (req.path == "/api/auth/change-password") {
    return post ? ChangePassword(c, passwords_) : ErrorResponse(405, text::kMethod);
  }
  // Tells a wrong method from a wrong path. The search goes on after a method mismatch, since one
  // path can have several entries: PUT on /api/machines passes both of its entries and ends in
  // 405, while /api/machines/0 matches no pattern and ends in 404.
  bool pathKnown = false;
  for (const Entry& r : kRoutes) {
    std::int64_t id = 0;
    if (!MatchPath(r.pattern, req.path, id)) continue;
    pathKnown = true;
    if (req.method == r.method) return r.route(c, id);
  }
  return pathKnown ? ErrorResponse(405, text::kMethod) : ErrorResponse(404, text::kNotFound);
}

ServerResponse Api::Serve(const ServerRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  ServerResponse res = dispatch(req);
  // Every machine beats twice a minute: a line for each accepted beat would
  // flood the log of a server with many machines, and past the journal's
  // rate limit the lines that matter would be dropped. A refused beat is
  // logged like any other request.
  if (res.status < 400 && req.path == "/api/agent/heartbeat") return res;
  // Printed below as milliseconds with one decimal, cut off and not rounded: 12370 µs gives 12 and
  // 370 / 100 = 3, so "12.3ms". The path is cut to 200 bytes to keep the line bounded.
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  // The path only: ids, never a secret (the query is left out, bodies and
  // headers are never logged).
  std::string line = "server: " + req.method + " " + req.path.substr(0, 200) + " " +
                     std::to_string(res.status) + " " + std::to_string(took.count() / 1000) + "." +
                     std::to_string(took.count() % 1000 / 100) + "ms " + req.remoteAddr;
  log::Line(line);
  return res;
}

// Runs a real query and discards the rows, so the answer depends on the store working and not just
// on the process being up. The cause of a failure is left out of the 503.
ServerResponse Health(Store& store) {
  Result<std::vector<UserRow>> alive = store.ListUsers();
  if (!alive) return ErrorResponse(503, "storage unavailable");
  return JsonResponse(200, "{\"ok\":true}");
}

}  // namespace corvane::server
