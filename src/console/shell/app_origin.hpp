#pragma once
// The page of the Windows window shell lives on an https origin reserved for
// the app: the web view asks the shell for every address on it and the shell
// answers from the embedded files, so nothing on it is ever looked up on the
// network (".example" names never resolve). Messages from the page arrive
// with the address of the document that sent them; only this origin may call
// the back end. Plain pieces, the same on every platform.

#include <optional>
#include <string>
#include <string_view>

#include "console/bridge/native_bridge.hpp"

namespace corvane::console {

inline constexpr std::string_view kAppOrigin = "https://console.corvane.example";
// What the window loads: the page at the root of the origin.
inline constexpr std::string_view kAppPageUrl = "https://console.corvane.example/";
// The web view's filter for the requests the shell answers.
inline constexpr std::string_view kAppRequestFilter = "https://console.corvane.example/*";

// Whether the address is on the app's origin: the origin itself, then the
// end or "/", "?" or "#" (so "https://console.corvane.example.other.net/"
// is not).
bool OnAppOrigin(std::string_view uri);

// The answer to a request on the origin: the page's files and the bridge
// module with their content types, status 404 for any other path. Query and
// fragment do not count. Headers are CRLF-separated "Name: value" lines.
struct AppResource {
  int status = 404;
  std::string_view reason;
  std::string headers;
  std::string_view body;  // embedded: valid for the life of the program
};
AppResource ServeAppResource(std::string_view uri);

// A web message the back end should answer: from the app's origin and
// carrying a call with an id. Anything else is dropped.
std::optional<PageCall> AcceptWebMessage(std::string_view source, std::string_view message);

}  // namespace corvane::console
