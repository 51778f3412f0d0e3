#include "console/web/web_assets.hpp"

#include <cstdlib>

namespace corvane::console {

const EmbeddedFile* PageFile(std::string_view path) {
  if (path == "/") return FindWebFile("index.html");
  if (path == "/app.js") return FindWebFile("app.js");
  if (path == "/style.css") return FindWebFile("style.css");
  return nullptr;
}

const EmbeddedFile& BrowserBridgeModule() {
  const EmbeddedFile* f = FindWebFile("bridge-http.js");
  // The build embeds it with the page; a build without it is broken.
  if (f == nullptr) std::abort();
  return *f;
}

}  // namespace corvane::console
