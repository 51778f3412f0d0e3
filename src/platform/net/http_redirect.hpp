#pragma once
// Addresses taken apart, and redirects followed the way a browser follows
// them. Pure logic shared by the Linux and WinHTTP transports, which follow
// redirects themselves so that both behave alike.

#include <string>
#include <string_view>

#include "platform/net/http_client.hpp"

namespace corvane::platform {

// 301, 302, 303, 307 and 308.
bool IsRedirectStatus(int status);

// The address a Location value leads to from `base`: an absolute address as it
// stands, any other reference resolved against base. The fragment is dropped,
// as it is never sent.
std::string ResolveLocation(std::string_view base, std::string_view location);

// The host of an absolute address, without user information and port, in
// lower case ("[::1]" keeps its brackets); empty when there is none.
std::string UrlHost(std::string_view url);

// An absolute http(s) address taken apart, as a transport needs it.
struct HttpAddress {
  bool tls = false;
  std::string userInfo;  // "user:password" before the host, still percent-encoded
  std::string host;      // without the brackets of an IPv6 address
  int port = 0;
  std::string authority;  // the Host field: host, and the port when not the scheme's own
  std::string target;     // path and query, "/" at least
};

// `defaultScheme` applies to an address written without one (a proxy setting
// may omit it); `defaultPort`, when above 0, to one without a port instead of
// the scheme's own. Spaces and control characters, other schemes, a missing
// host and a port that is no number from 1 to 65535 are errors.
Result<HttpAddress> ParseHttpAddress(std::string_view url, std::string_view defaultScheme = {},
                                     int defaultPort = 0);

// Whether two absolute addresses share scheme, host and port (a missing port
// is the scheme's own: 80 for http, 443 for https).
bool SameOrigin(std::string_view a, std::string_view b);

// The request a redirect with `status` to `url` leads to: 301, 302 and 303
// turn into a GET without body and without its Content-Type (HEAD stays HEAD);
// 307 and 308 repeat method and body. Credentials (Authorization,
// X-Machine-Key, X-IPC-Token, cookies) never travel to another origin. Refused,
// with the reason: a redirect from https to anything else, and a 307 or 308
// that would send the body on to another origin.
Result<HttpRequest> RedirectRequest(const HttpRequest& previous, int status, std::string url);

}  // namespace corvane::platform
