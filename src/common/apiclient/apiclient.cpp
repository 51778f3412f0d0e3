/*
 * Sends JSON requests to the server's API and turns the answers into records or errors. The
 * endpoint methods go through call, which encodes the request and prepares the decoder, and then
 * through Do to doRetry, which sends it and judges the status. A 401 can lead to one token renewal
 * and one resend. The result of a renewal is kept in process-wide memory under a mutex, so clients
 * that hold the same access token can share one renewal.
 */
#include "common/apiclient/apiclient.hpp"

#include <cctype>
#include <mutex>

#include "base/short_text.hpp"
#include "common/json/record.hpp"
#include "common/meta/meta.hpp"
#include "common/types/codec.hpp"
#include "platform/net/http_redirect.hpp"

namespace corvane::apiclient {
namespace {

// The process-wide memory of the last renewal.
struct RefreshMemory {
  // Held for the whole renewal, network request included, so that clients needing one at the same
  // time queue up and later ones can find its result.
  std::mutex refreshMu;
  std::string staleToken;  // the access token that was current when it ran
  std::string token;       // the pair it obtained; empty unless it succeeded
  std::string refreshToken;
  std::optional<Error> err;  // what it ended with
};

RefreshMemory& lastRefresh() {
  static RefreshMemory memory;
  return memory;
}

constexpr std::string_view kAuthPrefix = "/api/auth/";

bool IsLoopbackURL(const std::string& url) {
  std::string_view rest(url);
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.starts_with(host) &&
        (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<const platform::HttpClient> NewHTTP(const std::string& baseURL,
                                                    std::chrono::milliseconds timeout,
                                                    std::stop_token stop) {
  platform::HttpClientOptions opts;
  opts.stop = std::move(stop);
  opts.timeout = timeout;
  opts.maxBody = kMaxAnswerBytes;
  // A proxy would look for a loopback address on its own machine, so these are reached directly.
  opts.useProxy = !IsLoopbackURL(baseURL);
  return std::make_shared<const platform::HttpClient>(opts);
}

bool SendsInTheClear(std::string_view baseURL) {
  std::string scheme(baseURL.substr(0, baseURL.find(':')));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" && !platform::IsLoopbackHost(platform::UrlHost(baseURL));
}

Client New(std::string baseURL, std::stop_token stop) {
  Client c;
  // NewHTTP has to read baseURL before the next line moves it away.
  c.HTTP = NewHTTP(baseURL, kRequestTimeout, std::move(stop));
  c.BaseURL = std::move(baseURL);
  return c;
}

// Credentials are read from the client each time a request is built, so a resend after a renewal
// carries the new token. An empty token or machine key adds no header.
platform::HttpRequest Client::newReq(const std::string& method, const std::string& path,
                                     const std::optional<std::string>& body,
                                     std::size_t limit) const {
  platform::HttpRequest req;
  req.method = method;
  req.url = BaseURL + path;
  req.body = body;
  req.maxBody = limit;
  if (body) req.headers.Add("Content-Type", "application/json");
  req.headers.Add("User-Agent", meta::kUserAgent);
  if (!Token.empty()) req.headers.Add("Authorization", "Bearer " + Token);
  if (!MachineKey.empty()) req.headers.Add("X-Machine-Key", MachineKey);
  return req;
}

Status Client::Do(const std::string& method, const std::string& path,
                  const std::optional<std::string>& body, const Decoder& decode,
                  std::size_t limit) {
  return doRetry(method, path, body, decode, limit, true);
}

namespace {

// How much of a body that is no error record an error's message shows.
constexpr std::size_t kExcerptBytes = 64;

// The message of an error answer. The status is named with our own phrase
// for it, never the server's, so no part of it is longer than it should be.
std::string ErrorMessage(const platform::HttpResponse& resp) {
  types::ErrorBody eb;
  // A truncated body cannot be a whole record, so it is not decoded. That case, a body that fails
  // to decode and a record with an empty error text all fall back to the status phrase with a
  // short excerpt.
  if (!resp.truncated && json::Decode(resp.body, eb) && !eb.error.empty()) {
    return ShortText(eb.error);
  }
  std::string text = platform::StatusText(resp.status, "");
  if (!resp.body.empty()) text += ": " + ShortText(resp.body, kExcerptBytes);
  return text;
}

}  // namespace

// Makes one attempt, plus at most one more after a renewal. A status of 400 or above is judged
// before truncation, so an oversized error page still reports its status. A successful answer that
// was cut off fails even without a decoder, and an empty one succeeds without running the decoder,
// leaving the caller's record as it was.
Status Client::doRetry(const std::string& method, const std::string& path,
                       const std::optional<std::string>& body, const Decoder& decode,
                       std::size_t limit, bool allowRenewal) {
  if (!HTTP) return Fail("apiclient: no HTTP client set");
  Result<platform::HttpResponse> resp = HTTP->Send(newReq(method, path, body, limit));
  if (!resp) return std::unexpected(resp.error());

  // Paths under the auth prefix are left out, so a 401 from them reaches the caller as it is
  // instead of starting a renewal.
  if (resp->status == 401 && allowRenewal && !Token.empty() && !RefreshToken.empty() &&
      !std::string_view(path).starts_with(kAuthPrefix)) {
    if (Status st = autoRefresh(); !st) {
      return Fail(Error::Api(401, "登录态无效且自动续期失败: " + st.error().Text()));
    }
    // With renewal now disallowed, a second 401 comes back as an error and cannot loop.
    return doRetry(method, path, body, decode, limit, false);
  }

  if (resp->status >= 400) return Fail(Error::Api(resp->status, ErrorMessage(*resp)));
  if (resp->truncated) {
    return Fail(platform::TransportErrorPrefix(method, BaseURL + path) +
                ": the answer is longer than the " + std::to_string(limit) +
                " bytes this request reads");
  }
  if (decode && !resp->body.empty()) return decode(resp->body);
  return {};
}

// Suppose two clients hold token A. The first renews it and stores A as staleToken together with
// the new pair. The second, waiting on the lock, finds its own token equal to staleToken and takes
// that pair without a request. A failed renewal is not reused: the next client to get here sends
// its own.
Status Client::autoRefresh() {
  RefreshMemory& mem = lastRefresh();
  std::lock_guard lock(mem.refreshMu);
  if (!mem.staleToken.empty() && mem.staleToken == Token && !mem.err) {
    applyTokens(mem.token, mem.refreshToken);
    return {};
  }
  Result<types::LoginResponse> renewed = refreshLocked();
  // Token still holds the old value, because refreshLocked only returns the pair. This has to
  // precede applyTokens, which overwrites Token and would leave the memory keyed by the new one.
  mem.staleToken = Token;
  if (!renewed) {
    mem.err = renewed.error();
    mem.token.clear();
    mem.refreshToken.clear();
    return std::unexpected(renewed.error());
  }
  mem.err.reset();
  mem.token = renewed->token;
  mem.refreshToken = renewed->refreshToken;
  applyTokens(renewed->token, renewed->refreshToken);
  return {};
}

// The caller holds refreshMu. The request is sent with renewal disallowed, because entering
// autoRefresh again would lock the same non-recursive mutex on the same thread.
Result<types::LoginResponse> Client::refreshLocked() {
  types::RefreshRequest req{RefreshToken};
  types::LoginResponse out;
  Result<std::string> body = json::Encode(req);
  if (!body) return std::unexpected(body.error());
  Status st = doRetry(
      "POST", "/api/auth/refresh", *body, [&](std::string_view b) { return json::Decode(b, out); },
      kRecordAnswerBytes, false);
  if (!st) return std::unexpected(st.error());
  return out;
}

// TokenSaver runs after both members are set. During a renewal it also runs with refreshMu held,
// so it must not make a call that could itself need a renewal.
void Client::applyTokens(const std::string& token, const std::string& refreshToken) {
  Token = token;
  RefreshToken = refreshToken;
  if (TokenSaver) TokenSaver(Token, RefreshToken);
}

// A null req sends no body, and a null resp leaves the decoder empty, so the answer's content is
// not looked at. The decoder keeps a plain pointer to the caller's record, which is enough because
// Do finishes before this returns.
template <class Req, class Resp>
Status Client::call(const std::string& method, const std::string& path, const Req* req, Resp* resp,
                    std::size_t limit) {
  std::optional<std::string> body;
  if (req != nullptr) {
    Result<std::string> enc = json::Encode(*req);
    if (!enc) return std::unexpected(enc.error());
    body = std::move(*enc);
  }
  Decoder decode;
  if (resp != nullptr) decode = [resp](std::string_view b) { return json::Decode(b, *resp); };
  return Do(method, path, body, decode, limit);
}

namespace {
// A bare nullptr would give call nothing to deduce its record types from, so calls without a
// request or an answer pass these typed null pointers.
struct NoRecord {};
constexpr const NoRecord* kNoRequest = nullptr;
NoRecord* const kNoAnswer = nullptr;

std::string MachinePath(std::int64_t id) { return "/api/machines/" + std::to_string(id); }

// The answer record once the call has filled it.
template <class T>
Result<T> Answer(const Status& st, T& value) {
  // The status is checked before the record is moved out, so a partly decoded record is not
  // returned as a result.
  if (!st) return std::unexpected(st.error());
  return std::move(value);
}

// NoRecord is never encoded or decoded: the pointers above are null.
Status WriteJson(json::Writer&, const NoRecord&) { return {}; }
Status ReadJson(const json::Value&, NoRecord&) { return {}; }
}  // namespace

Result<types::LoginResponse> Client::Login(const std::string& username,
                                           const std::string& password) {
  types::LoginRequest req{username, password};
  types::LoginResponse out;
  Status st = call("POST", "/api/auth/login", &req, &out, kRecordAnswerBytes);
  return Answer(st, out);
}

Result<types::LoginResponse> Client::ChangePassword(const std::string& oldPassword,
                                                    const std::string& newPassword) {
  types::ChangePasswordRequest req{oldPassword, newPassword};
  types::LoginResponse out;
  if (Status st = call("POST", "/api/auth/change-password", &req, &out, kRecordAnswerBytes); !st) {
    return std::unexpected(st.error());
  }
  // The answer's pair replaces the client's tokens and goes to TokenSaver before the caller sees
  // it. Login, by contrast, only returns its pair and leaves the client unchanged.
  applyTokens(out.token, out.refreshToken);
  return out;
}

Result<types::MachineList> Client::ListMachines() {
  types::MachineList out;
  Status st = call("GET", "/api/machines", kNoRequest, &out, kMaxAnswerBytes);
  return Answer(st, out);
}

Result<types::Machine> Client::PatchMachine(std::int64_t id, std::optional<std::string> name,
                                            std::optional<std::string> status) {
  types::PatchMachineRequest req{std::move(name), std::move(status)};
  types::Machine out;
  Status st = call("PATCH", MachinePath(id), &req, &out, kRecordAnswerBytes);
  return Answer(st, out);
}

Status Client::DeleteMachine(std::int64_t id) {
  // With no answer record, success means a status below 400 and a body within the limit.
  return call("DELETE", MachinePath(id), kNoRequest, kNoAnswer, kRecordAnswerBytes);
}

Result<types::RotateKeyResponse> Client::RotateKey(std::int64_t id) {
  types::RotateKeyResponse out;
  Status st = call("POST", MachinePath(id) + "/rotate-key", kNoRequest, &out, kRecordAnswerBytes);
  return Answer(st, out);
}

Result<types::TicketResponse> Client::CreateTicket(std::int64_t id) {
  types::TicketResponse out;
  Status st =
      call("POST", MachinePath(id) + "/connect-tickets", kNoRequest, &out, kRecordAnswerBytes);
  return Answer(st, out);
}

Result<types::RedeemResponse> Client::RedeemTicket(const std::string& code) {
  types::RedeemRequest req{code};
  types::RedeemResponse out;
  Status st = call("POST", "/api/tickets/redeem", &req, &out, kRecordAnswerBytes);
  return Answer(st, out);
}

Status Client::EndSession(std::int64_t sessionId) {
  return call("POST", "/api/sessions/" + std::to_string(sessionId) + "/end", kNoRequest, kNoAnswer,
              kRecordAnswerBytes);
}

Result<types::BindResponse> Client::Bind(const std::string& name, const std::string& osInfo,
                                         const std::string& agentVersion) {
  types::BindRequest req{name, osInfo, agentVersion};
  types::BindResponse out;
  Status st = call("POST", "/api/machines", &req, &out, kConfigAnswerBytes);
  return Answer(st, out);
}

Result<types::HeartbeatResponse> Client::HeartbeatFull(std::int64_t configVersion,
                                                       const std::string& agentVersion,
                                                       bool rdpAvailable) {
  types::HeartbeatRequest req{configVersion, agentVersion, rdpAvailable};
  types::HeartbeatResponse out;
  // An answer over this limit fails as a whole in doRetry and is not decoded in part.
  Status st = call("POST", "/api/agent/heartbeat", &req, &out, kHeartbeatAnswerBytes);
  return Answer(st, out);
}

Result<types::AgentConfigResponse> Client::AgentConfig() {
  types::AgentConfigResponse out;
  Status st = call("POST", "/api/agent/config", kNoRequest, &out, kConfigAnswerBytes);
  return Answer(st, out);
}

}  // namespace corvane::apiclient
