// The parts of the HTTP client that both transports share.

#include "platform/http_client.hpp"

#include <utility>
#include <vector>

namespace corvane::platform {

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

// Gives "" and never null for a code not listed, such as 306 or 599, which StatusText relies on to
// leave the phrase out. The strings are literals, so callers may keep the pointer.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// A reason sent by the server wins over the built-in phrase. With an empty reason, 404 becomes
// "404 Not Found", while 599 has no phrase and stays "599" without a trailing space.
std::string StatusText(int status, std::string_view reason) {
  std::string text = std::to_string(status);
  if (reason.empty()) reason = ReasonPhrase(status);
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

namespace {

bool IsLoopbackIpv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    // At most three digits keeps `value` at 999 or below, so it cannot overflow before the range
    // check. An empty part catches "127..0.1" and a dot at the end.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    // -1 marks that no part has been read yet; later parts leave `first` alone.
    if (first < 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

// Any spelling of ::1: groups of hexadecimal digits, at most one "::".
bool IsLoopbackIpv6(std::string_view host) {
  // Collects the groups on both sides of "::", then asks that all but the last be zero and the
  // last be 1. For "::1", gap is 0 and groups holds just "1". For "0:0:0:0:0:0:0:1" there is no
  // gap and eight groups.
  std::vector<std::string_view> groups;
  int gap = -1;  // index in groups where "::" stands
  // A leading "::" is taken off here because the loop expects a group before each colon. A single
  // leading colon is left in place and fails there as an empty group.
  if (host.starts_with("::")) {
    gap = 0;
    host.remove_prefix(2);
  }
  while (!host.empty()) {
    size_t colon = host.find(':');
    std::string_view group = host.substr(0, colon);
    if (group.empty() || group.size() > 4) return false;
    for (char c : group) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        return false;
      }
    }
    groups.push_back(group);
    if (colon == std::string_view::npos) break;
    host.remove_prefix(colon + 1);
    // The colon after the group is already gone, so another one here completes a "::". A second
    // gap would make the address ambiguous and is refused. If nothing follows the single colon, as
    // in "1:", the text is malformed.
    if (host.starts_with(":")) {
      if (gap >= 0) return false;
      gap = static_cast<int>(groups.size());
      host.remove_prefix(1);
    } else if (host.empty()) {
      return false;
    }
  }
  // Without "::" all eight groups must be written out. With it, at most seven may be, since the
  // gap stands for at least one group of zeros.
  if (gap < 0 ? groups.size() != 8 : groups.size() > 7) return false;
  // A bare "::" is the unspecified address, not loopback, and groups.back() below needs at least
  // one group.
  if (groups.empty()) return false;
  if (gap == static_cast<int>(groups.size())) return false;  // "…::" ends in zeros
  for (size_t i = 0; i + 1 < groups.size(); ++i) {
    if (groups[i].find_first_not_of('0') != std::string_view::npos) return false;
  }
  std::string_view last = groups.back();
  // The first digit that is not zero must be the last one, and it must be 1. "0001" passes (index
  // 3 of 4 digits), "10" fails (index 0), and "0" fails because no such digit is found.
  return last.find_first_not_of('0') == last.size() - 1 && last.back() == '1';
}

}  // namespace

// Decides from the text alone; no name is looked up. The host is expected without a port.
bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return IsLoopbackIpv6(host.substr(1, host.size() - 2));
  }
  if (EqualFoldAscii(host, "localhost")) return true;
  constexpr std::string_view kSuffix = ".localhost";
  // The strict size comparison asks for at least one character before the suffix: "app.localhost"
  // passes, ".localhost" alone does not.
  if (host.size() > kSuffix.size() &&
      EqualFoldAscii(host.substr(host.size() - kSuffix.size()), kSuffix)) {
    return true;
  }
  return IsLoopbackIpv4(host) || IsLoopbackIpv6(host);
}

std::string TransportErrorPrefix(std::string_view method, std::string_view url) {
  // "Post \"http://host/path\"": the method with only its first letter capital.
  std::string text;
  // Only ASCII letters change, whatever the locale: "POST" and "post" both become "Post", and
  // "M-SEARCH" becomes "M-search".
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    text += c;
  }
  text += " \"";
  // The URL goes in as it is, with no escaping of quotes inside it.
  text += url;
  text += '"';
  return text;
}

}  // namespace corvane::platform
