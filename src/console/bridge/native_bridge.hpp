#pragma once
// The page bridge of the window shells, the same on every platform: what the
// shells serve (the page, and web/bridge-native.js as /bridge.js), the form
// of a call the page posts to the shell, and the scripts the shell evaluates
// in the page to answer a call or to deliver an event.
//
// Page to shell: one text message per call, {"id": <n>, "name": "...",
// "args": [...]}, posted to the WebKit script message handler named
// kNativeBridgeHandler (or WebView2's window.chrome.webview).
// Shell to page: one JSON message per answer or event (AnswerMessage,
// EventMessage). WebKit evaluates it wrapped in a script (AnswerScript,
// EventScript) from the user-interface thread; a message that arrives before
// the module has run is kept in the page and handed over when it runs.
// WebView2 posts the message itself to the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common/json/json.hpp"

namespace corvane::console {

inline constexpr std::string_view kNativeBridgeHandler = "corvane";

// What a window shell serves at the root of its page's address: the page
// files (kPagePaths) and at "/bridge.js" the shells' bridge module
// (NativeBridgeModule: exports call(name, ...args) -> Promise and
// on(event, handler) -> unsubscribe, as browser mode's module does); nothing
// for any other path (the shell answers 404).
struct ServedFile {
  std::string_view bytes;     // embedded: valid for the life of the program
  std::string_view mimeType;  // without parameters: "text/html", "text/css", "text/javascript"
};
std::optional<ServedFile> ShellPageFile(std::string_view path);

struct PageCall {
  std::int64_t id = 0;
  std::string name;  // empty when the message has none
  json::Value args;  // an array; empty when the message has none
};

// Fails only when the message has no integer "id" (it cannot be answered); a
// missing name or arguments are left for the dispatcher to refuse.
Result<PageCall> ParsePageCall(std::string_view message);

// Settles the page's call `id`: with the result (JSON text) or the error's
// text. {"id", "ok": true, "value"} or {"id", "ok": false, "error"}.
std::string AnswerMessage(std::int64_t id, const Result<std::string>& result);
// An event with its payload (JSON text) for the page's subscribers:
// {"event", "payload"}.
std::string EventMessage(std::string_view name, std::string_view payloadJson);

// The same messages as scripts that hand them to the module.
std::string AnswerScript(std::int64_t id, const Result<std::string>& result);
std::string EventScript(std::string_view name, std::string_view payloadJson);

}  // namespace corvane::console
