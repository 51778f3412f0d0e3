#pragma once
// An HTTP client (our own over the system's OpenSSL on Linux, WinHTTP on Windows) with
// an overall time-out, a cap on the answer body, and a switch that never uses a proxy.
// Safe for concurrent use: every Send works on its own handles. On Linux the TLS
// sessions are the process's: a call resumes the session of an earlier one to the
// same server under the same trust settings, whichever client made it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/net/http_headers.hpp"

namespace corvane::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// address
  HttpHeaders headers;
  // The body, when the request has one. No body means no Content-Length
  // payload and no Content-Type unless a header names one.
  std::optional<std::string> body;
  // The most of the answer's body this request reads; 0: the client's
  // HttpClientOptions::maxBody.
  std::size_t maxBody = 0;
};

struct HttpResponse {
  int status = 0;
  // The status line without its protocol version: "401 Unauthorized". When the
  // server sent no reason phrase the usual one for the code is used.
  std::string statusText;
  HttpHeaders headers;
  // At most the request's cap (HttpRequest::maxBody, else the client's) bytes,
  // read into this one buffer (sized from Content-Length when the answer
  // gives one). Reading stops at the cap, which by itself is no error: the
  // answer is marked truncated and its connection closed unread.
  std::string body;
  bool truncated = false;
};

struct HttpClientOptions {
  // Covers connecting, sending, waiting and reading the whole answer.
  std::chrono::milliseconds timeout{15000};
  std::size_t maxBody = 1 << 20;
  // false: never use a proxy (loopback peers). true: the usual proxy
  // environment variables / system settings apply.
  bool useProxy = true;
  // Redirects are followed as a browser follows them (301/302/303 turn a POST
  // into a GET without body; 307/308 repeat it), at most this many; one more
  // is an error. 0 or less: a redirect answer is returned as it is.
  int maxRedirects = 10;
  // A stop request ends the calls in flight at once (ErrorKind::Cancelled)
  // and every later one before it starts.
  std::stop_token stop;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  const HttpClientOptions& Options() const { return options_; }

  // A transport failure (bad address, refused, TLS, time-out) is an error;
  // any HTTP status, 4xx and 5xx included, is a response. A time-out has
  // ErrorKind::Timeout.
  Result<HttpResponse> Send(const HttpRequest& request) const;

 private:
  HttpClientOptions options_;
};

// The usual reason phrase of a status code ("Unauthorized"), or "".
const char* ReasonPhrase(int status);

// "401 Unauthorized": the code and the server's reason phrase, or the usual
// phrase when the server sent none (just the code when none is known).
std::string StatusText(int status, std::string_view reason);

// localhost (and names under it), 127.0.0.0/8 and ::1, with or without the
// brackets of an address: peers that are never reached through a proxy.
bool IsLoopbackHost(std::string_view host);

// The start of a transport error's text: the method with only its first letter
// capital and the quoted address, as in Post "http://127.0.0.1:8080/api/x".
std::string TransportErrorPrefix(std::string_view method, std::string_view url);

}  // namespace corvane::platform
