/*
 * Works out where a redirect leads and which request follows it, and takes http(s) addresses apart
 * for a transport. Split cuts an address into views and SplitAuthority cuts its host part further;
 * resolving, comparing and parsing build on these two and return copies. A redirect takes two
 * steps: ResolveLocation makes the Location value absolute, then RedirectRequest compares that
 * address with the previous one to settle method, body and headers. Nothing is kept between calls.
 */
#include "platform/net/http_redirect.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace corvane::platform {
namespace {

struct UrlParts {
  std::string_view scheme;     // without ':'
  std::string_view authority;  // without "//"
  bool hasAuthority = false;
  std::string_view path;
  std::string_view query;  // with '?', or empty
};

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of a leading "scheme:", or 0 when the reference has none.
size_t SchemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // The length counts the colon, so "http:" gives 5; a colon in first place ends no scheme.
    if (s[i] == ':') return i > 0 ? i + 1 : 0;
    if (!IsSchemeChar(s[i], i == 0)) return 0;
  }
  return 0;
}

std::string_view DropFragment(std::string_view s) { return s.substr(0, s.find('#')); }

UrlParts Split(std::string_view url) {
  UrlParts p;
  url = DropFragment(url);
  if (size_t n = SchemeLength(url); n > 0) {
    p.scheme = url.substr(0, n - 1);
    url.remove_prefix(n);
  }
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    size_t end = url.find_first_of("/?");
    p.authority = url.substr(0, end);
    p.hasAuthority = true;
    url = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  }
  size_t q = url.find('?');
  p.path = url.substr(0, q);
  p.query = q == std::string_view::npos ? std::string_view{} : url.substr(q);
  return p;
}

// Removes "." and ".." segments the way address resolution does.
std::string RemoveDotSegments(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  bool trailingSlash = false;
  size_t start = absolute ? 1 : 0;
  // With <= a path ending in "/" still yields a last, empty segment, which keeps its slash: "/a/"
  // becomes "a" and "", joined again as "/a/".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    std::string_view seg =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool last = end == std::string_view::npos;
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      // A final dot segment names a directory: "/a/b/.." becomes "/a/", not "/a".
      trailingSlash = last;
    } else {
      kept.push_back(seg);
      trailingSlash = false;
    }
    if (last) break;
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (trailingSlash && !out.ends_with('/')) out += '/';
  return out;
}

std::string Join(const UrlParts& p, std::string_view path, std::string_view query) {
  std::string out(p.scheme);
  out += ':';
  if (p.hasAuthority) {
    out += "//";
    out += p.authority;
  }
  out += path;
  out += query;
  return out;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

HttpHeaders Without(const HttpHeaders& headers, std::initializer_list<std::string_view> names) {
  HttpHeaders kept;
  for (const auto& [name, value] : headers.Fields()) {
    bool drop = false;
    for (std::string_view n : names) drop = drop || EqualFoldAscii(name, n);
    if (!drop) kept.Add(name, value);
  }
  return kept;
}

// An authority's user information, host (an IPv6 address with its brackets;
// empty when the closing one is missing) and port text (empty when none is
// written; what follows "]" other than ":port" counts as port text).
struct AuthorityParts {
  std::string_view userInfo, host, port;
};

AuthorityParts SplitAuthority(std::string_view a) {
  AuthorityParts p;
  // The last "@" ends the user information, so an "@" within a password stays out of the host.
  if (size_t at = a.rfind('@'); at != std::string_view::npos) {
    p.userInfo = a.substr(0, at);
    a.remove_prefix(at + 1);
  }
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return p;
    p.host = a.substr(0, close + 1);
    std::string_view after = a.substr(close + 1);
    p.port = after.starts_with(':') ? after.substr(1) : after;
  } else {
    size_t colon = a.find(':');
    p.host = a.substr(0, colon);
    if (colon != std::string_view::npos) p.port = a.substr(colon + 1);
  }
  return p;
}

// A port from 1 to 65535 written in decimal digits.
bool ParsePort(std::string_view text, int& port) {
  // At most five digits keep the value within 99999, so it cannot overflow.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  // Written only on success; a refused text leaves the caller's value as it was.
  port = value;
  return true;
}

// The port of an absolute address: the one written, else the scheme's own;
// -1 for a scheme without one or a port that is no number.
int UrlPort(std::string_view url) {
  UrlParts p = Split(url);
  if (std::string_view written = SplitAuthority(p.authority).port; !written.empty()) {
    int port = 0;
    for (char c : written) {
      // The bound is tested before a digit is appended, so the value stays within 655359 and int
      // cannot overflow.
      if (c < '0' || c > '9' || port > 65535) return -1;
      port = port * 10 + (c - '0');
    }
    return port;
  }
  std::string scheme = LowerAscii(p.scheme);
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

}  // namespace

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string ResolveLocation(std::string_view base, std::string_view location) {
  location = DropFragment(location);
  UrlParts b = Split(base);
  if (SchemeLength(location) > 0) {
    UrlParts r = Split(location);
    return Join(r, RemoveDotSegments(r.path), r.query);
  }
  if (location.starts_with("//")) {
    UrlParts r = Split(location);
    r.scheme = b.scheme;
    return Join(r, RemoveDotSegments(r.path), r.query);
  }
  // Also reached by a bare fragment such as "#top", already dropped above: the result is base with
  // its query.
  if (location.empty()) return Join(b, b.path, b.query);
  if (location.starts_with('?')) return Join(b, b.path, location);
  UrlParts r = Split(location);
  std::string path;
  if (r.path.starts_with('/')) {
    path = r.path;
  } else if (b.hasAuthority && b.path.empty()) {
    path = "/" + std::string(r.path);
  } else {
    // The reference replaces what follows the last slash of base: "/a/b" with "../c" gives
    // "/a/../c", which the dot removal below turns into "/c".
    size_t slash = b.path.rfind('/');
    path = std::string(slash == std::string_view::npos ? std::string_view{}
                                                       : b.path.substr(0, slash + 1));
    path += r.path;
  }
  return Join(b, RemoveDotSegments(path), r.query);
}

std::string UrlHost(std::string_view url) {
  return LowerAscii(SplitAuthority(Split(url).authority).host);
}

Result<HttpAddress> ParseHttpAddress(std::string_view url, std::string_view defaultScheme,
                                     int defaultPort) {
  // Unsigned, as bytes from 0x80 up would be negative in a signed char and count as control
  // characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Fail("the address holds a space or control character");
  }
  // Declared out here because url becomes a view of it and is used to the end.
  std::string withScheme;
  // Looks for "://" and not for a scheme, as Split would take "proxy:8080" to have the scheme
  // "proxy".
  if (!defaultScheme.empty() && url.find("://") == std::string_view::npos) {
    withScheme = std::string(defaultScheme) + "://" + std::string(url);
    url = withScheme;
  }
  const UrlParts p = Split(url);
  HttpAddress a;
  const std::string scheme = LowerAscii(p.scheme);
  if (scheme == "https") {
    a.tls = true;
  } else if (scheme != "http") {
    return Fail(p.scheme.empty() ? std::string("the address has no http:// or https:// scheme")
                                 : "unsupported scheme \"" + std::string(p.scheme) + "\"");
  }
  const AuthorityParts parts = SplitAuthority(p.authority);
  std::string_view host = parts.host;
  // SplitAuthority leaves the host empty when "]" is missing, so both brackets are present here;
  // "[]" becomes empty and is refused next.
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  if (!p.hasAuthority || host.empty()) return Fail("the address has no host");
  const int schemePort = a.tls ? 443 : 80;
  // The fallback comes first and ParsePort overwrites it; "h:" has no port text and keeps it.
  a.port = defaultPort > 0 ? defaultPort : schemePort;
  if (!parts.port.empty() && !ParsePort(parts.port, a.port)) {
    return Fail("the address's port is not valid");
  }
  a.userInfo = std::string(parts.userInfo);
  a.host = std::string(host);
  a.authority = std::string(parts.host);
  // Measured against the scheme's port, not defaultPort: http with a defaultPort of 1080 gives
  // "h:1080", while a written ":80" is left out.
  if (a.port != schemePort) a.authority += ":" + std::to_string(a.port);
  a.target = (p.path.empty() ? std::string("/") : std::string(p.path)) + std::string(p.query);
  return a;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  return LowerAscii(Split(a).scheme) == LowerAscii(Split(b).scheme) && UrlHost(a) == UrlHost(b) &&
         UrlPort(a) == UrlPort(b);
}

Result<HttpRequest> RedirectRequest(const HttpRequest& previous, int status, std::string url) {
  const std::string fromScheme = LowerAscii(Split(previous.url).scheme);
  const std::string toScheme = LowerAscii(Split(url).scheme);
  if (fromScheme == "https" && toScheme != "https") {
    return Fail("refusing a redirect from https to " + toScheme + ": " + url);
  }
  // Must be worked out before url is moved from below.
  const bool sameOrigin = SameOrigin(previous.url, url);
  HttpRequest next = previous;
  next.url = std::move(url);
  if ((status == 301 || status == 302 || status == 303) && previous.method != "HEAD") {
    next.method = "GET";
    next.body.reset();
    next.headers = Without(next.headers, {"Content-Type", "Content-Length"});
  }
  if (sameOrigin) return next;
  // Tested after the change to GET, so a POST answered with 302 may go to another origin, its body
  // already gone, while one answered with 307 is refused.
  if (next.body) {
    return Fail("refusing a redirect that would send the request body to another origin: " +
                next.url);
  }
  // Every field not named here goes along to the other origin, so a new header that carries a
  // credential belongs in this list.
  next.headers = Without(next.headers, {"Authorization", "X-Machine-Key", "X-IPC-Token", "Cookie",
                                        "Cookie2", "Www-Authenticate"});
  return next;
}

}  // namespace corvane::platform
