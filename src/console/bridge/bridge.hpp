#pragma once
// The page bridge's dispatcher: one table from the names the page calls
// ("LoginService.Login", ...) to the services' operations. Arguments arrive
// as a JSON array and are converted to the operation's parameters; the result
// goes back as JSON text. Window shells and browser mode plug into this.
// Each service holds the one shared State; page calls arrive on shell threads
// and may overlap.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/json/json.hpp"
#include "console/services/agent_service.hpp"
#include "console/services/connect_service.hpp"
#include "console/services/login_service.hpp"
#include "console/services/machines_service.hpp"

namespace corvane::console {

class Bridge {
 public:
  Bridge(LoginService& login, MachinesService& machines, AgentService& agent,
         ConnectService& connect);

  // The result as JSON text ("null" for operations without one). A failed
  // operation gives its error text (made short: kShownErrorBytes, control
  // characters visible, the error itself as its cause); an unknown name an error of kind
  // NotFound; a wrong argument count or type a clear error, never a crash.
  Result<std::string> Call(std::string_view name, const json::Value& args);
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  LoginService& login_;
  MachinesService& machines_;
  AgentService& agent_;
  ConnectService& connect_;
};

}  // namespace corvane::console
