#pragma once
// The signed-in user's machines on the management server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "common/apiclient/apiclient.hpp"
#include "common/types/types.hpp"
#include "console/services/state.hpp"

namespace corvane::console {

// The one place that stores renewed tokens.
class MachinesService {
 public:
  explicit MachinesService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Nothing when the server's successful answer holds no list (empty body or null).
  Result<std::optional<types::MachineList>> List();
  corvane::Status Rename(std::int64_t id, const std::string& name);
  corvane::Status SetStatus(std::int64_t id, const std::string& status);
  corvane::Status Delete(std::int64_t id);
  corvane::Status RotateKey(std::int64_t id);

 private:
  Result<apiclient::Client> client();
  std::shared_ptr<State> state_;
};

}  // namespace corvane::console
