#pragma once
// A small HTTP/1.1 server (Boost.Beast behind this header) for loopback
// services: the agent's control channel, the console's browser mode and the
// test servers. Every connection is served on its own thread, so a slow
// handler never holds up other requests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/http_headers.hpp"

namespace corvane::platform {

struct ServerRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target up to '?'
  std::string query;   // after '?', undecoded
  HttpHeaders headers;
  std::string body;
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
  // on the connection's thread until it returns; the connection then closes.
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

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks a free port
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 1 << 20;  // larger bodies are answered 413
};

class HttpServer {
 public:
  // Listening and serving when it returns.
  static Result<std::unique_ptr<HttpServer>> Start(ServerOptions options, Handler handler);

  // Stops (if not yet stopped), then waits for connection threads whose
  // handler is still running to finish; no handler runs after it returns.
  // Must not run on one of the server's own handler threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t Port() const;

  // Closes the listener and every open connection at once, without waiting
  // for requests in progress; their answers are lost. Idempotent and safe to
  // call from any thread, a handler's included.
  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

ServerResponse TextResponse(int status, std::string body);

}  // namespace corvane::platform
