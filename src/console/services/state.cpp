#include "console/services/state.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/pathutil.hpp"
#include "common/json/fields.hpp"
#include "common/json/record.hpp"
#include "common/meta/meta.hpp"
#include "platform/files/fs.hpp"
#include "platform/files/private_dir.hpp"
#include "platform/net/http_redirect.hpp"
#include "platform/secrets/seal.hpp"

namespace corvane::console {
namespace {

constexpr auto kSessionInfo = json::Object<SessionInfo>(  //
    "SessionInfo", json::Field("server", &SessionInfo::Server),
    json::Field("username", &SessionInfo::Username),
    json::Field("loggedIn", &SessionInfo::LoggedIn));

// The form of console.json. Tokens are held here as they stand in the file:
// sealed and base64-encoded (or plain in files from older consoles).
struct PersistedState {
  std::string Server;
  std::string Token;
  std::string RefreshToken;
  std::string Username;
  std::vector<std::string> InsecureConfirmed;
};

constexpr auto kPersistedState = json::Object<PersistedState>(  //
    "persistedState", json::Field("server", &PersistedState::Server),
    json::Field("token", &PersistedState::Token, json::kOmitEmpty),
    json::Field("refreshToken", &PersistedState::RefreshToken, json::kOmitEmpty),
    json::Field("username", &PersistedState::Username, json::kOmitEmpty),
    json::Field("insecureConfirmed", &PersistedState::InsecureConfirmed, json::kOmitEmpty));

Status WriteJson(json::Writer& w, const PersistedState& p) { return kPersistedState.Write(w, p); }
Status ReadJson(const json::Value& v, PersistedState& p) { return kPersistedState.Read(v, p); }

// A token as the file stores it: sealed in the user's scope, base64 text.
// Nothing when sealing fails, so a credential is never written in clear text.
std::optional<std::string> SealToken(const std::string& token) {
  if (token.empty()) return std::string();
  Result<std::string> sealed = platform::Seal(platform::SealScope::User, token);
  if (!sealed) return std::nullopt;
  return base64::Encode(*sealed);
}

// A stored value that does not unseal is a plain token and is used unchanged.
std::string UnsealToken(const std::string& stored) {
  if (stored.empty()) return stored;
  std::optional<std::string> bytes = base64::Decode(stored);
  if (!bytes) return stored;
  Result<std::string> plain = platform::Unseal(platform::SealScope::User, *bytes);
  return plain ? *plain : stored;
}

}  // namespace

Status WriteJson(json::Writer& w, const SessionInfo& s) { return kSessionInfo.Write(w, s); }
Status ReadJson(const json::Value& v, SessionInfo& s) { return kSessionInfo.Read(v, s); }

std::string statePath() { return pathutil::Join(meta::DefaultConfigDir(), "console.json"); }

std::shared_ptr<State> State::loadState() { return loadState(statePath()); }

std::shared_ptr<State> State::loadState(const std::string& path) {
  std::shared_ptr<State> st(new State(path));
  Result<std::string> text = platform::ReadFile(path);
  if (!text) return st;
  PersistedState p;
  if (!json::Decode(*text, p)) return st;
  st->serverURL_ = p.Server;
  st->token_ = UnsealToken(p.Token);
  st->refreshToken_ = UnsealToken(p.RefreshToken);
  st->username_ = p.Username;
  st->insecureConfirmed_ = p.InsecureConfirmed;
  return st;
}

SessionInfo State::session() {
  std::lock_guard lock(mu_);
  return SessionInfo{serverURL_, username_, !token_.empty()};
}

void State::setServer(const std::string& server) {
  std::lock_guard lock(mu_);
  // Tokens belong to the server that issued them: another server never gets
  // them, so a change of scheme, host or port signs out.
  if (!platform::SameOrigin(serverURL_, server)) {
    token_.clear();
    refreshToken_.clear();
    username_.clear();
  }
  serverURL_ = server;
  saveLocked();
}

void State::setSession(const std::string& server, const std::string& token,
                       const std::string& refreshToken, const std::string& username) {
  std::lock_guard lock(mu_);
  serverURL_ = server;
  token_ = token;
  refreshToken_ = refreshToken;
  username_ = username;
  saveLocked();
}

void State::updateTokens(const std::string& token, const std::string& refreshToken) {
  std::lock_guard lock(mu_);
  token_ = token;
  refreshToken_ = refreshToken;
  saveLocked();
}

void State::clear() {
  std::lock_guard lock(mu_);
  token_.clear();
  refreshToken_.clear();
  username_.clear();
  saveLocked();
}

bool State::insecureConfirmed(const std::string& server) {
  std::lock_guard lock(mu_);
  return std::find(insecureConfirmed_.begin(), insecureConfirmed_.end(), server) !=
         insecureConfirmed_.end();
}

void State::confirmInsecure(const std::string& server) {
  std::lock_guard lock(mu_);
  if (std::find(insecureConfirmed_.begin(), insecureConfirmed_.end(), server) !=
      insecureConfirmed_.end()) {
    return;
  }
  insecureConfirmed_.push_back(server);
  saveLocked();
}

State::Snapshot State::snapshot() {
  std::lock_guard lock(mu_);
  return Snapshot{serverURL_, token_, refreshToken_};
}

void State::saveLocked() {
  (void)platform::EnsurePrivateDir(pathutil::Dir(path_));
  std::optional<std::string> token = SealToken(token_);
  std::optional<std::string> refreshToken = SealToken(refreshToken_);
  // A token that cannot be sealed is left out of the file: the console then
  // starts signed out next time rather than keeping a credential in clear.
  PersistedState p{serverURL_, token.value_or(""), refreshToken.value_or(""), username_,
                   insecureConfirmed_};
  Result<std::string> text = json::EncodeIndented(p);
  if (!text) return;
  (void)platform::WriteFileAtomic(path_, *text);
}

}  // namespace corvane::console
