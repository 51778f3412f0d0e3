#include "console/web/web_assets.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace corvane::console {
namespace {

// The build embeds it with the page; a build without it is broken.
const EmbeddedFile& BuiltInFile(std::string_view name) {
  const EmbeddedFile* f = FindWebFile(name);
  if (f == nullptr) std::abort();
  return *f;
}

}  // namespace

const EmbeddedFile* PageFile(std::string_view path) {
  if (path == "/") return FindWebFile("index.html");
  if (std::find(std::begin(kPagePaths), std::end(kPagePaths), path) == std::end(kPagePaths)) {
    return nullptr;
  }
  return FindWebFile(path.substr(1));
}

const EmbeddedFile& BrowserBridgeModule() { return BuiltInFile("bridge-http.js"); }

const EmbeddedFile& NativeBridgeModule() { return BuiltInFile("bridge-native.js"); }

}  // namespace corvane::console
