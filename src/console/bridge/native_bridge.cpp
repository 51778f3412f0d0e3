#include "console/bridge/native_bridge.hpp"

#include <charconv>

#include "console/web/web_assets.hpp"

namespace corvane::console {
namespace {

constexpr std::string_view kModule =
    R"JS(// The page bridge of the window shells, served as /bridge.js. Same exports as
// browser mode's module:
//
//   call(name, ...args) -> Promise of the operation's result; rejects with an
//                          Error whose message is the back end's error text.
//   on(event, handler)  -> subscribes; returns a function that unsubscribes.
//                          Events that arrive while nobody listens to their
//                          name are kept and handed to the first subscriber.
//
// A call is posted to the shell as {"id", "name", "args"}; the shell answers
// and delivers events with {"id", "ok", "value" | "error"} or
// {"event", "payload"}: WebKit by calling window.__corvaneBridge.receive (what
// it sent before this module ran waits in window.__corvaneEarly), WebView2 by
// posting the message to window.chrome.webview.

const MAX_KEPT = 100; // per event name, oldest dropped first

const handlers = new Map(); // event name -> array of handlers
const kept = new Map(); // event name -> payloads that found no handler
const pending = new Map(); // call id -> { resolve, reject }
let nextId = 1;

function deliver(name, payload) {
  const list = handlers.get(name);
  if (!list || list.length === 0) {
    let queue = kept.get(name);
    if (!queue) kept.set(name, (queue = []));
    queue.push(payload);
    if (queue.length > MAX_KEPT) queue.shift();
    return;
  }
  for (const handler of list.slice()) {
    try {
      handler(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

export function on(name, handler) {
  let list = handlers.get(name);
  if (!list) handlers.set(name, (list = []));
  list.push(handler);
  const queue = kept.get(name);
  if (queue) {
    kept.delete(name);
    // After the caller's own set-up, in arrival order.
    queueMicrotask(() => queue.forEach((payload) => deliver(name, payload)));
  }
  return () => {
    const at = list.indexOf(handler);
    if (at >= 0) list.splice(at, 1);
  };
}

function post(text) {
  const webkit = window.webkit && window.webkit.messageHandlers;
  if (webkit && webkit.corvane) return webkit.corvane.postMessage(text);
  const webview = window.chrome && window.chrome.webview;
  if (webview) return webview.postMessage(text);
  throw new Error("no window shell");
}

export function call(name, ...args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      post(JSON.stringify({ id, name, args }));
    } catch (e) {
      pending.delete(id);
      reject(new Error("控制台后端不可达: " + (e && e.message ? e.message : String(e))));
    }
  });
}

function receive(message) {
  if (!message || typeof message !== "object") return;
  if (typeof message.event === "string") {
    deliver(message.event, message.payload);
    return;
  }
  const waiting = pending.get(message.id);
  if (!waiting) return;
  pending.delete(message.id);
  if (message.ok) waiting.resolve(message.value === undefined ? null : message.value);
  else waiting.reject(new Error(String(message.error)));
}

const early = window.__corvaneEarly || [];
delete window.__corvaneEarly;
window.__corvaneBridge = { receive };
early.forEach(receive);
if (window.chrome && window.chrome.webview) {
  window.chrome.webview.addEventListener("message", (e) => receive(e.data));
}
)JS";

// Hands one message to the module, or keeps it for the module when it has not
// run yet.
std::string Deliver(const std::string& messageJson) {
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

const json::Value* Member(const json::Value& object, std::string_view name) {
  const json::Value* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (key == name) found = &value;
  }
  return found;
}

}  // namespace

std::string_view NativeBridgeModule() { return kModule; }

std::optional<ServedFile> ShellPageFile(std::string_view path) {
  if (path == kBridgeModulePath) return ServedFile{kModule, "text/javascript"};
  const EmbeddedFile* f = PageFile(path);
  if (f == nullptr) return std::nullopt;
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
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), call.id);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail("page call: the id is not an integer");
  }
  if (const json::Value* name = Member(*doc, "name");
      name != nullptr && name->kind == json::Value::Kind::String) {
    call.name = name->text;
  }
  call.args.kind = json::Value::Kind::Array;
  if (const json::Value* args = Member(*doc, "args");
      args != nullptr && args->kind == json::Value::Kind::Array) {
    call.args = *args;
  }
  return call;
}

std::string AnswerMessage(std::int64_t id, const Result<std::string>& result) {
  std::string message = "{\"id\":" + std::to_string(id);
  Result<std::string> value = result ? Canonical(*result) : Result<std::string>();
  if (result && value) {
    message += ",\"ok\":true,\"value\":" + *value + "}";
  } else {
    std::string text = result ? "the back end answered malformed JSON: " + value.error().Text()
                              : result.error().Text();
    message += ",\"ok\":false,\"error\":" + json::Quote(text) + "}";
  }
  return message;
}

std::string EventMessage(std::string_view name, std::string_view payloadJson) {
  Result<std::string> payload = Canonical(payloadJson);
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
