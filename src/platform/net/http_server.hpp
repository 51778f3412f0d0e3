#pragma once
// A small HTTP/1.1 server (Boost.Beast behind this header) for loopback
// services: the agent's control channel, the console's browser mode and the
// test servers. One I/O thread reads every request without blocking; each
// complete request runs its handler on a thread of its own, so a slow handler
// never holds up other requests and handlers have no time limit. Waiting
// connections are bounded in time and number (see ServerOptions), so idle or
// slowly sending peers cannot crowd out a client that sends its request at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/net/http_headers.hpp"

namespace corvane::platform {

struct ServerRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target up to '?'
  std::string query;   // after '?', undecoded
  HttpHeaders headers;
  std::string body;
  std::string remoteAddr;  // the peer's IP address as text ("127.0.0.1", "::1")
};

// Handed to a streaming answer (server-sent events): Write sends one chunk at
// once; it returns false once the peer went away or the server stops.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool Write(std::string_view chunk) = 0;
  virtual bool Open() const = 0;
};

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the status and headers are sent without a length and this runs
  // on the request's thread until it returns; the connection then closes.
  std::function<void(StreamWriter&)> stream;
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

// Routes on method and exact path. A known path with another method answers
// 405, an unknown path 404, each with a short plain-text body, before any
// route runs.
class Router {
 public:
  void Handle(std::string method, std::string path, Handler handler);
  ServerResponse Dispatch(const ServerRequest& request) const;

 private:
  std::map<std::string, std::map<std::string, Handler>> routes_;  // path -> method -> handler
};

// TLS for an HttpServer: a certificate chain and its private key, read from
// PEM files. Linux: the distribution's OpenSSL, TLS 1.2 and 1.3 with modern
// ciphers only. Windows: not available (Load fails). Thread-safe.
class ServerTls {
 public:
  // An error names the file and what is wrong with it.
  static Result<std::shared_ptr<ServerTls>> Load(const std::string& certFile,
                                                 const std::string& keyFile);
  // Reads both files again: connections from now on get the new certificate,
  // those open keep theirs. On an error the certificate in use stays.
  Status Reload();

  struct Impl;
  explicit ServerTls(std::unique_ptr<Impl> impl);
  ~ServerTls();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks a free port
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 1 << 20;  // larger bodies are answered 413
  // A connection waiting for a request (new, or after an answer) is closed
  // when no byte of it has come within idleTimeout, or its header is not
  // complete within headerTimeout. A body, and an answer being written, must
  // move at least once every idleTimeout. Handlers and streamed answers have
  // no limit.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // At this many connections a new one closes the connection that has waited
  // longest for a complete request; with none waiting, the new one is refused.
  std::size_t maxConnections = 256;
  // Set: every connection speaks TLS first (its handshake within
  // headerTimeout); none: plain HTTP.
  std::shared_ptr<ServerTls> tls;
};

class HttpServer {
 public:
  // Listening and serving when it returns.
  static Result<std::unique_ptr<HttpServer>> Start(ServerOptions options, Handler handler);

  // Stops (if not yet stopped), then waits for the threads of handlers and
  // streamed answers still running to finish; no handler runs after it returns.
  // Must not run on one of the server's own handler threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t Port() const;
  // The TLS it serves with; null for plain HTTP.
  const std::shared_ptr<ServerTls>& Tls() const;

  // Closes the listener and every open connection at once, without waiting
  // for requests in progress; their answers are lost. Idempotent and safe to
  // call from any thread, a handler's included.
  void Stop();

  // Stops taking connections and closes those without a request in
  // progress; requests being handled finish and their answers are written
  // (each connection then closes) for up to `grace`; then Stop. Must not run
  // on one of the server's own handler threads.
  void StopGracefully(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

ServerResponse TextResponse(int status, std::string body);

// One request as the server reads it from a connection, or how the reading
// of the connection ended.
struct ParsedRequest {
  enum class Outcome { Request, Refused, Closed };
  Outcome outcome = Outcome::Closed;
  ServerRequest request;  // Outcome::Request: the server answers it
  int status = 0;         // Outcome::Refused: the server answers 400, 413 or 431
  unsigned version = 11;  // of the answer: 10 for an HTTP/1.0 request, else 11
  // "HTTP/1.1 100 Continue" went out once the header was in, before the body.
  bool continued = false;
};

// What the server reads from a connection whose peer sends `bytes` in one
// piece and then closes its side: the requests it answers, in order, and how
// the connection ends. The connection closes after the last entry: a request
// that does not keep it open, a refusal, or Closed (the bytes ended before a
// whole request). The server's own reads, in the same pieces into the same
// buffer, and its decisions, on bytes in memory.
std::vector<ParsedRequest> ParseRequests(std::string_view bytes, const ServerOptions& options);

}  // namespace corvane::platform
