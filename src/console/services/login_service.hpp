#pragma once
// Sign-in, sign-out and password change against the management server
// stored in the shared State.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "console/services/state.hpp"

namespace corvane::console {

class LoginService {
 public:
  explicit LoginService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SessionInfo Session();
  void SetServer(const std::string& address);
  // The user name as given.
  Result<std::string> Login(const std::string& username, const std::string& password);
  void Logout();
  corvane::Status ChangePassword(const std::string& oldPassword, const std::string& newPassword);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::console
