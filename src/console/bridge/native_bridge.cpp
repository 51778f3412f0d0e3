/*
 * Turns the page's posted text into PageCall values, and turns answers and events into JSON
 * messages for the page. AnswerScript and EventScript only wrap what AnswerMessage and
 * EventMessage build, and those two pass their JSON input through Canonical first. A call that
 * cannot be read comes back as an error, whereas JSON input that does not parse still yields a
 * message. The functions share no state.
 */
#include "console/bridge/native_bridge.hpp"

#include <charconv>

#include "console/web/web_assets.hpp"

namespace corvane::console {
namespace {

// Hands one message to the module, or keeps it for the module when it has not
// run yet.
std::string Deliver(const std::string& messageJson) {
  // The message lands in the script as a bare argument expression, not as a quoted string, so it
  // has to be complete, escaped JSON.
  return "(function(m){var b=window.__corvaneBridge;if(b)b.receive(m);"
         "else(window.__corvaneEarly=window.__corvaneEarly||[]).push(m);})(" +
         messageJson + ");";
}

// The value re-written by our own writer: well-formed, and with "<", ">", "&"
// and U+2028/U+2029 escaped, so it is safe as a script expression.
Result<std::string> Canonical(std::string_view jsonText) {
  Result<json::Value> v = json::Parse(jsonText);
  if (!v) return std::unexpected(v.error());
  json::Writer w;
  json::WriteValue(w, *v);
  return w.Take();
}

// The scan runs to the end, so of two members with one name the last wins, as with JSON.parse. The
// result points into the object and lives no longer than it.
const json::Value* Member(const json::Value& object, std::string_view name) {
  const json::Value* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (key == name) found = &value;
  }
  return found;
}

}  // namespace

std::optional<ServedFile> ShellPageFile(std::string_view path) {
  const EmbeddedFile* f = path == kBridgeModulePath ? &NativeBridgeModule() : PageFile(path);
  if (f == nullptr) return std::nullopt;
  // "text/html; charset=utf-8" becomes "text/html"; without a ";" find gives npos and substr keeps
  // the whole type.
  std::string_view type = f->contentType.substr(0, f->contentType.find(';'));
  return ServedFile{f->bytes, type};
}

Result<PageCall> ParsePageCall(std::string_view message) {
  Result<json::Value> doc = json::Parse(message);
  if (!doc) return std::unexpected(doc.error());
  if (doc->kind != json::Value::Kind::Object) return Fail("page call: not an object");
  const json::Value* id = Member(*doc, "id");
  PageCall call;
  if (id == nullptr || id->kind != json::Value::Kind::Number) return Fail("page call: no id");
  const std::string& digits = id->text;
  // Reading "1.5" stops at the "." and "1e3" at the "e", so end falls short and the id is refused;
  // a number beyond 64 bits sets ec.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), call.id);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail("page call: the id is not an integer");
  }
  if (const json::Value* name = Member(*doc, "name");
      name != nullptr && name->kind == json::Value::Kind::String) {
    call.name = name->text;
  }
  // Set before the lookup, so missing or non-array arguments leave an empty array.
  call.args.kind = json::Value::Kind::Array;
  if (const json::Value* args = Member(*doc, "args");
      args != nullptr && args->kind == json::Value::Kind::Array) {
    call.args = *args;
  }
  return call;
}

std::string AnswerMessage(std::int64_t id, const Result<std::string>& result) {
  std::string message = "{\"id\":" + std::to_string(id);
  // For a failed result the value is a mere filler; the tests below look at result first and never
  // use it.
  Result<std::string> value = result ? Canonical(*result) : Result<std::string>();
  if (result && value) {
    message += ",\"ok\":true,\"value\":" + *value + "}";
  } else {
    // Malformed back-end JSON becomes an error answer under the same id, so the page's call is
    // still settled.
    std::string text = result ? "the back end answered malformed JSON: " + value.error().Text()
                              : result.error().Text();
    message += ",\"ok\":false,\"error\":" + json::Quote(text) + "}";
  }
  return message;
}

std::string EventMessage(std::string_view name, std::string_view payloadJson) {
  Result<std::string> payload = Canonical(payloadJson);
  // A payload that does not parse is sent as null, and the event still goes out.
  return "{\"event\":" + json::Quote(name) +
         ",\"payload\":" + (payload ? *payload : std::string("null")) + "}";
}

std::string AnswerScript(std::int64_t id, const Result<std::string>& result) {
  return Deliver(AnswerMessage(id, result));
}

std::string EventScript(std::string_view name, std::string_view payloadJson) {
  return Deliver(EventMessage(name, payloadJson));
}

}  // namespace corvane::console
