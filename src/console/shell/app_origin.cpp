/*
 * Decides by address what the page may fetch and whose messages reach the back end.
 * ServeAppResource and AcceptWebMessage both start with OnAppOrigin, so a foreign address gets the
 * 404 answer or an empty optional.
 */
#include "console/shell/app_origin.hpp"

namespace corvane::console {

bool OnAppOrigin(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  // kAppOrigin has no trailing slash, so the next character decides: ":8443" fails here.
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

AppResource ServeAppResource(std::string_view uri) {
  AppResource out;
  out.reason = "Not Found";
  out.body = "404 page not found\n";
  out.headers = "Content-Type: text/plain; charset=utf-8";
  if (!OnAppOrigin(uri)) return out;
  std::string_view path = uri.substr(kAppOrigin.size());
  // With neither character present, find_first_of gives npos and substr keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "/";
  std::optional<ServedFile> file = ShellPageFile(path);
  if (!file) return out;
  out.status = 200;
  out.reason = "OK";
  out.body = file->bytes;
  out.headers =
      "Content-Type: " + std::string(file->mimeType) + "; charset=utf-8\r\nCache-Control: no-store";
  return out;
}

std::optional<PageCall> AcceptWebMessage(std::string_view source, std::string_view message) {
  if (!OnAppOrigin(source)) return std::nullopt;
  Result<PageCall> call = ParsePageCall(message);
  if (!call) return std::nullopt;
  return std::move(*call);
}

}  // namespace corvane::console
