#pragma once
// The console's page files, embedded into the program at build time from
// src/console/web (the generated source defines FindWebFile).

#include <string_view>

namespace corvane::console {

struct EmbeddedFile {
  std::string_view name;         // file name without folder: "index.html"
  std::string_view contentType;  // for the Content-Type header
  std::string_view bytes;
};

// An embedded file by its name ("index.html", "app.js", "style.css",
// "bridge-common.js", "bridge-http.js", "bridge-native.js"), or nullptr.
const EmbeddedFile* FindWebFile(std::string_view name);

// What every shell serves the same way at the root of the page's address:
// "/" is index.html; "/app.js", "/style.css" and "/bridge-common.js" (what
// both bridge modules share) are the files of those names.
inline constexpr std::string_view kPagePaths[] = {"/", "/app.js", "/style.css",
                                                  "/bridge-common.js"};

// The file served at one of kPagePaths. Any other path (the bridge module
// included, which each shell serves itself) gives nullptr.
const EmbeddedFile* PageFile(std::string_view path);

// Path under which every shell serves its page bridge module; app.js imports
// it as "./bridge.js".
inline constexpr std::string_view kBridgeModulePath = "/bridge.js";

// Browser mode's bridge module: calls over HTTP, events over server-sent events.
const EmbeddedFile& BrowserBridgeModule();
// The window shells' bridge module: calls and events as messages between the
// page and the shell (see native_bridge.hpp).
const EmbeddedFile& NativeBridgeModule();

}  // namespace corvane::console
