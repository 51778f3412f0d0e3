#pragma once
// Sign-in, sign-out and password change against the management server
// stored in the shared State.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "console/services/state.hpp"

namespace corvane::console {

inline constexpr std::string_view kInsecureUnconfirmed =
    "服务端使用明文 http:登录密码和令牌将不加密地经网络传输,需先确认";

class LoginService {
 public:
  explicit LoginService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SessionInfo Session();
  void SetServer(const std::string& address);
  // The user name as given. Plain http to another machine is refused until
  // the user accepted it for the stored address (ConfirmInsecure).
  Result<std::string> Login(const std::string& username, const std::string& password);
  // Whether signing in at the stored address would send the password and the
  // tokens unencrypted across the network and the user has not accepted that.
  bool InsecureUnconfirmed();
  // The user accepts plain http for the stored address.
  void ConfirmInsecure();
  void Logout();
  corvane::Status ChangePassword(const std::string& oldPassword, const std::string& newPassword);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::console
