/*
 * Decides for each request from frps whether the operation may go ahead, and answers in JSON.
 * ServeRelayPlugin parses the body and hands op and content to JudgeRelayOperation, which picks
 * the rule for that op. The proxy and connection rules look the machine up in the store by proxy
 * name on each request, so a changed status counts from the next one. The verdict starts as a
 * refusal, which stands unless a rule replaces it.
 */
#include "server/relay/relay_plugin.hpp"

#include "base/log.hpp"
#include "server/accounts/secret.hpp"

namespace corvane::server {
namespace {

// Gives null both for a missing name and for a value that is no object, so callers can look into
// unexpected JSON without checking its kind first.
const json::Value* Member(const json::Value& object, std::string_view name) {
  if (object.kind != json::Value::Kind::Object) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (key == name) found = &value;  // a later duplicate wins
  }
  return found;
}

// A missing or non-string member reads as empty text, so "sk":5 is treated like no sk.
std::string Text(const json::Value& object, std::string_view name) {
  const json::Value* v = Member(object, name);
  return v != nullptr && v->kind == json::Value::Kind::String ? v->text : std::string();
}

// Compares secrets in time that depends on their lengths only.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

RelayVerdict Refuse(std::string reason) { return RelayVerdict{false, std::move(reason)}; }

RelayVerdict JudgeNewProxy(Store& store, const json::Value& content) {
  const std::string type = Text(content, "proxy_type");
  if (type != "stcp") return Refuse("only stcp proxies are allowed");
  const json::Value* port = Member(content, "remote_port");
  // The number is compared as written: 0 or an absent port passes, 3389 is refused.
  if (port != nullptr && port->kind == json::Value::Kind::Number && port->text != "0") {
    return Refuse("remote ports are not allowed");
  }
  const std::string name = Text(content, "proxy_name");
  Result<std::optional<MachineRow>> m = store.MachineByProxyName(name);
  // A failed read is an error, while a name without a machine is an empty optional. Both refuse,
  // but with different reasons, so a store failure can be told apart in the log.
  if (!m) return Refuse("relay check unavailable");
  if (!*m || (*m)->status != "active") return Refuse("unknown or disabled machine");
  const json::Value* metas = Member(content, "metas");
  const std::string token = metas != nullptr ? Text(*metas, kRelayTokenMeta) : std::string();
  if (!SameSecret(token, (*m)->relayToken)) return Refuse("not this machine's agent");
  if (!SameSecret(Text(content, "sk"), (*m)->secretKey)) return Refuse("outdated secret");
  return RelayVerdict{true, ""};
}

// A visitor's connection reaches a proxy that was allowed when it was
// registered; the machine may have been disabled or deleted since.
RelayVerdict JudgeNewUserConn(Store& store, const json::Value& content) {
  Result<std::optional<MachineRow>> m = store.MachineByProxyName(Text(content, "proxy_name"));
  if (!m) return Refuse("relay check unavailable");
  if (!*m || (*m)->status != "active") return Refuse("unknown or disabled machine");
  return RelayVerdict{true, ""};
}

}  // namespace

RelayVerdict JudgeRelayOperation(Store& store, std::string_view op, const json::Value& content) {
  // frps checks the relay token of a login itself.
  if (op == "Login") return RelayVerdict{true, ""};
  if (op == "NewProxy") return JudgeNewProxy(store, content);
  if (op == "NewUserConn") return JudgeNewUserConn(store, content);
  return Refuse("unexpected operation");
}

platform::ServerResponse ServeRelayPlugin(Store& store, const platform::ServerRequest& request) {
  RelayVerdict verdict = Refuse("unreadable request");
  std::string op;
  if (request.method == "POST" && request.path == kRelayPluginPath) {
    if (Result<json::Value> body = json::Parse(request.body); body) {
      op = Text(*body, "op");
      const json::Value* content = Member(*body, "content");
      verdict = JudgeRelayOperation(store, op, content != nullptr ? *content : json::Value{});
    }
  }
  if (!verdict.allow) {
    // op comes from the request, so at most 32 characters of it reach the log.
    log::Line("server: relay refused " + op.substr(0, 32) + ": " + verdict.reason);
  }
  json::Writer w;
  w.BeginObject();
  w.Key("reject");
  w.Bool(!verdict.allow);
  if (verdict.allow) {
    w.Key("unchange");
    w.Bool(true);
  } else {
    w.Key("reject_reason");
    w.String(verdict.reason);
  }
  w.EndObject();
  platform::ServerResponse res;
  // The HTTP status is left at ServerResponse's default for both outcomes; "reject" in the body
  // carries the verdict.
  res.headers.Set("Content-Type", "application/json");
  res.body = w.Take();
  return res;
}

std::string RelayPluginSettings(const std::string& hostPort) {
  return "[[httpPlugins]]\nname = \"corvane\"\naddr = \"" + hostPort + "\"\npath = \"" +
         std::string(kRelayPluginPath) + "\"\nops = " + std::string(kRelayPluginOps) + "\n";
}

}  // namespace corvane::server
