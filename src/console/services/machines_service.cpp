/*
 * Carries out the signed-in user's machine requests, each with a new client built from a snapshot
 * of the shared State. client() refuses when no token is stored, so nothing is sent while signed
 * out. Errors from the client pass to the caller unchanged, and a pair renewed during a call is
 * saved for the next one.
 */
#include "console/services/machines_service.hpp"

#include "common/apiclient/apiclient.hpp"
#include "common/json/record.hpp"
#include "common/types/codec.hpp"

namespace corvane::console {

// A client carrying the stored pair; renewed tokens go back into the shared
// State (and console.json) through the token saver.
Result<apiclient::Client> MachinesService::client() {
  State::Snapshot snap = state_->snapshot();
  if (snap.token.empty()) return Fail("未登录");
  apiclient::Client c = apiclient::New(snap.server, state_->quitToken());
  c.Token = snap.token;
  c.RefreshToken = snap.refreshToken;
  // Captures its own shared_ptr, so the State lives as long as the client that may call this.
  c.TokenSaver = [st = state_](const std::string& token, const std::string& refreshToken) {
    st->updateTokens(token, refreshToken);
  };
  return c;
}

// An empty successful body or a JSON null is "no list", told apart from [].
Result<std::optional<types::MachineList>> MachinesService::List() {
  Result<apiclient::Client> c = client();
  if (!c) return std::unexpected(c.error());
  std::optional<types::MachineList> out;
  auto decode = [&out](std::string_view body) -> corvane::Status {
    Result<json::Value> v = json::Parse(body);
    if (!v) return std::unexpected(v.error());
    // Leaves `out` empty, which the caller sees as success without a list.
    if (v->kind == json::Value::Kind::Null) return {};
    types::MachineList list;
    if (corvane::Status st = json::DecodeValue(*v, list); !st) return st;
    // Assigned only after the whole list has decoded, so a failure never leaves a partial one.
    out = std::move(list);
    return {};
  };
  if (corvane::Status st = c->Do("GET", "/api/machines", std::nullopt, decode); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

corvane::Status MachinesService::Rename(std::int64_t id, const std::string& name) {
  Result<apiclient::Client> c = client();
  if (!c) return std::unexpected(c.error());
  // nullopt keeps the status out of the request, so only the name changes; SetStatus does the
  // reverse.
  Result<types::Machine> m = c->PatchMachine(id, name, std::nullopt);
  if (!m) return std::unexpected(m.error());
  return {};
}

corvane::Status MachinesService::SetStatus(std::int64_t id, const std::string& status) {
  Result<apiclient::Client> c = client();
  if (!c) return std::unexpected(c.error());
  Result<types::Machine> m = c->PatchMachine(id, std::nullopt, status);
  if (!m) return std::unexpected(m.error());
  return {};
}

corvane::Status MachinesService::Delete(std::int64_t id) {
  Result<apiclient::Client> c = client();
  if (!c) return std::unexpected(c.error());
  return c->DeleteMachine(id);
}

corvane::Status MachinesService::RotateKey(std::int64_t id) {
  Result<apiclient::Client> c = client();
  if (!c) return std::unexpected(c.error());
  // Only success or failure is reported; the response's contents are dropped here.
  Result<types::RotateKeyResponse> r = c->RotateKey(id);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace corvane::console
