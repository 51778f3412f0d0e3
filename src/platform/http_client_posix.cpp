// The HTTP client on libcurl. Each Send works on its own easy handle. Redirects
// are followed here rather than by curl, so that method and body change the way
// a browser changes them (curl would keep a custom method on a 303) and both
// transports behave alike.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "platform/http_redirect.hpp"

namespace corvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns an easy handle; destruction closes it and its connections.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Owns a header list; destruction frees it.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Receives the answer of one hop.
struct Sink {
  HttpResponse response;
  std::size_t maxBody = 0;
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Stores the body up to the cap. Past the cap it takes only what still fits and
// returns a short count, which makes curl abort the transfer: the rest of the
// answer is never read. Send treats that abort as success.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * count;
  std::string& body = sink->response.body;
  const size_t room = sink->maxBody - body.size();
  if (len <= room) {
    body.append(data, len);
    return len;
  }
  body.append(data, room);
  sink->response.truncated = true;
  return room;
}

// Parses "HTTP/1.1 401 Unauthorized" into the status and its text.
void ParseStatusLine(std::string_view line, HttpResponse& r) {
  size_t sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
  rest = TrimSpace(rest);
  int code = 0;
  size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
  r.status = code;
  r.statusText = StatusText(code, TrimSpace(rest.substr(i)));
}

// Every status line (interim answers and each hop's final one) starts the
// header set afresh, so only the final answer's fields remain.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * count;
  std::string_view line = TrimSpace(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    sink->response.headers = HttpHeaders{};
    ParseStatusLine(line, sink->response);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    sink->response.headers.Add(std::string(line.substr(0, colon)),
                               std::string(TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

Slist BuildHeaders(const HttpRequest& hop) {
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : hop.headers.Fields()) {
    // "Name;" is curl's way to send a field with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // A body is sent as it stands: no form content type made up by curl, and no
  // 100-continue round trip.
  if (!hop.headers.Has("Content-Type")) append("Content-Type:");
  if (!hop.headers.Has("Expect")) append("Expect:");
  return Slist(list);
}

void SetMethodAndBody(CURL* c, const HttpRequest& hop) {
  const std::string& m = hop.method;
  if (hop.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    // These methods announce an empty body with "Content-Length: 0".
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

void Configure(CURL* c, const HttpRequest& hop, const HttpClientOptions& options, long timeoutMs,
               Sink& sink, curl_slist* headers, char* errorBuffer) {
  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  if (!options.useProxy || IsLoopbackHost(UrlHost(hop.url))) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  SetMethodAndBody(c, hop);
}

Error TransferError(const HttpRequest& hop, CURLcode code, const char* errorBuffer) {
  std::string text = TransportErrorPrefix(hop.method, hop.url) + ": ";
  text += errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  return Error(std::move(text),
               code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Generic);
}

}  // namespace

Result<HttpResponse> HttpClient::Send(const HttpRequest& request) const {
  GlobalInitOnce();
  const auto deadline = Clock::now() + options_.timeout;
  Easy easy(curl_easy_init());
  if (!easy)
    return Fail(TransportErrorPrefix(request.method, request.url) + ": curl_easy_init failed");

  HttpRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Fail(TransportErrorPrefix(hop.method, hop.url) + ": time-out before the request",
                  ErrorKind::Timeout);
    }
    Sink sink;
    sink.maxBody = options_.maxBody;
    Slist headers = BuildHeaders(hop);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_reset(easy.get());  // keeps the connection for the next hop
    Configure(easy.get(), hop, options_, static_cast<long>(left.count()), sink, headers.get(),
              errorBuffer);
    CURLcode code = curl_easy_perform(easy.get());
    // Our own abort at the cap is how a capped answer ends.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.response.truncated)) {
      return Fail(TransferError(hop, code, errorBuffer));
    }
    const std::string* location = sink.response.headers.Get("Location");
    if (options_.maxRedirects <= 0 || !IsRedirectStatus(sink.response.status) || !location) {
      return std::move(sink.response);
    }
    std::string next = ResolveLocation(hop.url, *location);
    if (redirects >= options_.maxRedirects) {
      return Fail(TransportErrorPrefix(hop.method, next) + ": stopped after " +
                  std::to_string(options_.maxRedirects) + " redirects");
    }
    Result<HttpRequest> following = RedirectRequest(hop, sink.response.status, next);
    if (!following)
      return Fail(TransportErrorPrefix(hop.method, next) + ": " + following.error().Text());
    hop = std::move(*following);
  }
}

}  // namespace corvane::platform
