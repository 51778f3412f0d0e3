// The parts of the HTTP client that both transports share.

#include "platform/net/http_client.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace corvane::platform {

// Send only reads these options, so concurrent calls can share them without a lock.
HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

namespace {

struct Reason {
  int status;
  const char* phrase;
};

// The registered reason phrases, in ascending status order.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// Binary search, so a new table entry must go in at its place by status. A status without an entry
// lands on the next higher one or the end: 299 finds 300, fails the equality check and gives "".
// The result is never null, which StatusText relies on when it makes a string_view of it.
const char* ReasonPhrase(int status) {
  const Reason* end = std::end(kReasons);
  const Reason* it = std::lower_bound(std::begin(kReasons), end, status,
                                      [](const Reason& r, int s) { return r.status < s; });
  return it != end && it->status == status ? it->phrase : "";
}

std::string StatusText(int status, std::string_view reason) {
  std::string text = std::to_string(status);
  if (reason.empty()) reason = ReasonPhrase(status);
  // No phrase, no trailing space: 299 with an empty reason gives just "299".
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

namespace {

// Accepts only four decimal parts, the first being 127. Short forms that some resolvers take, such
// as "127.1", give false.
bool IsLoopbackIpv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    // At most three digits also keeps value at 999 or less, so it cannot overflow. A trailing dot
    // leaves an empty last part and fails here.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (first < 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

// Any spelling of ::1: groups of hexadecimal digits, at most one "::".
bool IsLoopbackIpv6(std::string_view host) {
  // The groups written out, without those that "::" stands for. For "0:0::1" they are "0", "0",
  // "1" with gap 2; for "::1" just "1" with gap 0.
  std::vector<std::string_view> groups;
  int gap = -1;  // index in groups where "::" stands
  if (host.starts_with("::")) {
    gap = 0;
    host.remove_prefix(2);
  }
  while (!host.empty()) {
    size_t colon = host.find(':');
    std::string_view group = host.substr(0, colon);
    // Also rejects a single leading colon and ":::", which both leave an empty group.
    if (group.empty() || group.size() > 4) return false;
    for (char c : group) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        return false;
      }
    }
    groups.push_back(group);
    if (colon == std::string_view::npos) break;
    host.remove_prefix(colon + 1);
    if (host.starts_with(":")) {
      // A second "::" would make the address ambiguous.
      if (gap >= 0) return false;
      gap = static_cast<int>(groups.size());
      host.remove_prefix(1);
    } else if (host.empty()) {
      // A single colon at the end, as in "0:1:", has no group after it.
      return false;
    }
  }
  // Without "::" all eight groups must be written; with it at most seven, as it stands for at
  // least one.
  if (gap < 0 ? groups.size() != 8 : groups.size() > 7) return false;
  // "::" alone is the all-zero address, not loopback; the check also keeps groups.back() below
  // valid.
  if (groups.empty()) return false;
  if (gap == static_cast<int>(groups.size())) return false;  // "…::" ends in zeros
  for (size_t i = 0; i + 1 < groups.size(); ++i) {
    if (groups[i].find_first_not_of('0') != std::string_view::npos) return false;
  }
  std::string_view last = groups.back();
  // The only non-zero digit must be the last one, and a 1: "0001" has it at index 3 of 4 and
  // passes, while "0010" has it at index 2 and fails.
  return last.find_first_not_of('0') == last.size() - 1 && last.back() == '1';
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return IsLoopbackIpv6(host.substr(1, host.size() - 2));
  }
  if (EqualFoldAscii(host, "localhost")) return true;
  constexpr std::string_view kSuffix = ".localhost";
  // The suffix's own dot keeps "mylocalhost" out, and the strict length check demands something
  // before it, as in "app.localhost".
  if (host.size() > kSuffix.size() &&
      EqualFoldAscii(host.substr(host.size() - kSuffix.size()), kSuffix)) {
    return true;
  }
  return IsLoopbackIpv4(host) || IsLoopbackIpv6(host);
}

std::string TransportErrorPrefix(std::string_view method, std::string_view url) {
  // "Post \"http://host/path\"": the method with only its first letter capital.
  std::string text;
  // Both "POST" and "post" become "Post". Only ASCII letters change, whatever the locale, and an
  // empty method just leaves the quoted address after a space.
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    text += c;
  }
  text += " \"";
  text += url;
  text += '"';
  return text;
}

}  // namespace corvane::platform
