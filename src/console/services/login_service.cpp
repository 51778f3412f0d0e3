#include "console/services/login_service.hpp"

#include "common/apiclient/apiclient.hpp"

namespace corvane::console {

SessionInfo LoginService::Session() { return state_->session(); }

void LoginService::SetServer(const std::string& address) { state_->setServer(address); }

// Signs in at the address stored when the call starts; that address is stored
// with the new session even if it was changed meanwhile.
Result<std::string> LoginService::Login(const std::string& username, const std::string& password) {
  std::string server = state_->session().Server;
  if (server.empty()) return Fail("请先设置服务端地址");
  if (apiclient::SendsInTheClear(server) && !state_->insecureConfirmed(server)) {
    return Fail(std::string(kInsecureUnconfirmed));
  }
  apiclient::Client client = apiclient::New(server, state_->quitToken());
  Result<types::LoginResponse> resp = client.Login(username, password);
  if (!resp) return std::unexpected(resp.error());
  state_->setSession(server, resp->token, resp->refreshToken, username);
  return username;
}

bool LoginService::InsecureUnconfirmed() {
  std::string server = state_->session().Server;
  return apiclient::SendsInTheClear(server) && !state_->insecureConfirmed(server);
}

void LoginService::ConfirmInsecure() { state_->confirmInsecure(state_->session().Server); }

void LoginService::Logout() { state_->clear(); }

// The answer's pair replaces the stored one as it is, even when empty.
corvane::Status LoginService::ChangePassword(const std::string& oldPassword,
                                             const std::string& newPassword) {
  State::Snapshot snap = state_->snapshot();
  if (snap.token.empty()) return Fail("未登录");
  apiclient::Client client = apiclient::New(snap.server, state_->quitToken());
  client.Token = snap.token;
  client.RefreshToken = snap.refreshToken;
  Result<types::LoginResponse> resp = client.ChangePassword(oldPassword, newPassword);
  if (!resp) return std::unexpected(resp.error());
  state_->updateTokens(resp->token, resp->refreshToken);
  return {};
}

}  // namespace corvane::console
