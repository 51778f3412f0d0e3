#pragma once
// The console's one record of who is signed in to which management server,
// mirrored into console.json in the user's configuration directory so a
// restarted console comes back signed in. Tokens are sealed in the user's
// scope in the file. One instance per process, shared by every service.

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "common/json/json.hpp"

namespace corvane::console {

// What the page learns of the sign-in: {"server", "username", "loggedIn"}.
struct SessionInfo {
  std::string Server;
  std::string Username;
  bool LoggedIn = false;
};
Status WriteJson(json::Writer& w, const SessionInfo& s);
Status ReadJson(const json::Value& v, SessionInfo& s);

// The full path of console.json.
std::string statePath();

class State {
 public:
  // Reads the file at `path` (statePath() by default). Never fails: a file
  // that is missing, unreadable or not wholly valid gives an empty state.
  static std::shared_ptr<State> loadState();
  static std::shared_ptr<State> loadState(const std::string& path);

  SessionInfo session();
  // Another scheme, host or port than the current server's signs out: the
  // tokens and the user name are dropped with it.
  void setServer(const std::string& server);
  void setSession(const std::string& server, const std::string& token,
                  const std::string& refreshToken, const std::string& username);
  // Also the API client's token saver.
  void updateTokens(const std::string& token, const std::string& refreshToken);
  // Signs out: tokens and user name dropped, the server address kept.
  void clear();

  struct Snapshot {
    std::string server, token, refreshToken;
  };
  Snapshot snapshot();

  // Plain http to another machine: the addresses (as the page stores them)
  // for which the user accepted that the password and the tokens cross the
  // network unencrypted. Kept in the file; asked once per address.
  bool insecureConfirmed(const std::string& server);
  void confirmInsecure(const std::string& server);

  // Quitting: a stop request that ends every call to the server or the agent
  // still in flight at once, and every later one before it starts.
  std::stop_token quitToken() const { return quit_.get_token(); }
  void quit() { quit_.request_stop(); }

 private:
  explicit State(std::string path) : path_(std::move(path)) {}
  // Writes the file from the fields; `mu_` is held. Failures are silent.
  void saveLocked();

  const std::string path_;
  std::mutex mu_;  // innermost lock: guards the fields and every write of the file
  std::string serverURL_, token_, refreshToken_, username_;
  std::vector<std::string> insecureConfirmed_;
  std::stop_source quit_;
};

}  // namespace corvane::console
