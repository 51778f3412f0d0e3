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
// "bridge-http.js"), or nullptr.
const EmbeddedFile* FindWebFile(std::string_view name);

// The page at the root of its address: "/" is index.html, "/app.js" and
// "/style.css" the other two. Any other path (the bridge module included,
// which each shell serves itself) gives nullptr.
const EmbeddedFile* PageFile(std::string_view path);

// Path under which every shell serves its page bridge module; app.js imports
// it as "./bridge.js".
inline constexpr std::string_view kBridgeModulePath = "/bridge.js";

// Browser mode's bridge module: calls over HTTP, events over server-sent events.
const EmbeddedFile& BrowserBridgeModule();

}  // namespace corvane::console
