/*
 * Serves the agent's local control API and publishes how to reach it. Serve makes a token, builds
 * the routes, starts the loopback listener and only then writes ipc.json, because the port is not
 * known before the listener is up; Stop undoes the last two in reverse. A routed request must pass
 * the token check before it reaches the shared Handler, whose result or error goes back as JSON.
 */
#include <string_view>

#include "base/pathutil.hpp"
#include "common/ipc/ipc.hpp"
#include "common/json/fields.hpp"
#include "common/json/record.hpp"
#include "common/keys/keys.hpp"
#include "common/types/codec.hpp"
#include "platform/files/fs.hpp"
#include "platform/net/http_server.hpp"
#include "platform/session/env.hpp"

namespace corvane::ipc {
namespace {

using platform::ServerRequest;
using platform::ServerResponse;

template <class R>
ServerResponse writeJSON(int status, const R& value) {
  ServerResponse resp;
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json; charset=utf-8");
  // If encoding fails, the body stays empty and the status is sent as given.
  if (Result<std::string> body = json::Encode(value)) resp.body = *body + "\n";
  return resp;
}

ServerResponse writeErr(int status, const std::string& message) {
  return writeJSON(status, types::ErrorBody{message});
}

// A binding the management server refused as a bad request (a name too long
// or empty) is the caller's input error: 400 with the server's own words, so
// the console can show them as they are. Anything else is the agent's failure.
ServerResponse bindErr(const Error& e) {
  if (e.ApiStatus() == 400 && !e.ApiMessage().empty()) return writeErr(400, e.ApiMessage());
  return writeErr(500, e.Text());
}

// Reads the first JSON value within the first 65,536 bytes of the body.
bool readJSON(const ServerRequest& req, types::IPCBindRequest& out) {
  std::string_view body(req.body);
  // The body is cut, not refused for its length: a value that crosses the limit becomes incomplete
  // and fails to decode.
  if (body.size() > kMaxBindBody) body = body.substr(0, kMaxBindBody);
  return static_cast<bool>(json::DecodeFirst(body, out));
}

// Same length and same bytes, compared without an early exit so the time
// taken tells nothing about where a guess went wrong.
bool TokenMatches(const std::string* got, const std::string& want) {
  // The length has to match before the loop, which indexes both strings by the size of want.
  if (got == nullptr || got->size() != want.size()) return false;
  unsigned char diff = 0;
  // XOR gives zero only for equal bytes, and OR keeps every bit once set: 'a' (0x61) against 'b'
  // (0x62) adds 0x03, and diff cannot return to 0.
  for (size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<unsigned char>((*got)[i] ^ want[i]);
  }
  return diff == 0;
}

}  // namespace

namespace {
constexpr auto kInfo =
    json::Object<Info>("Info", json::Field("port", &Info::Port), json::Field("token", &Info::Token),
                       json::Field("pid", &Info::PID));
}  // namespace

Status WriteJson(json::Writer& w, const Info& info) { return kInfo.Write(w, info); }
Status ReadJson(const json::Value& v, Info& info) { return kInfo.Read(v, info); }

std::string infoPath(const std::string& dataDir) { return pathutil::Join(dataDir, "ipc.json"); }

Status saveInfo(const std::string& dataDir, const Info& info, const platform::FileAccess& readers) {
  Result<std::string> text = json::EncodeIndented(info);
  if (!text) return std::unexpected(text.error());
  // Replaced whole: a console that finds the file never reads half of it.
  return platform::WriteFileAtomic(infoPath(dataDir), *text, readers);
}

void CleanStale(const std::string& dataDir) { (void)platform::RemoveFile(infoPath(dataDir)); }

Server::Server(std::string token, std::string dataDir)
    : token_(std::move(token)), dataDir_(std::move(dataDir)) {}

Server::~Server() { Stop(); }

std::uint16_t Server::Port() const { return srv_ ? srv_->Port() : 0; }

// Each route holds its own copy of the token but only a reference to the handler, so the handler
// must live as long as the router is used.
platform::Router detail::Routes(Handler& handler, const std::string& token) {
  platform::Router router;
  // Wraps a route so that fn runs only after the token matches; a bind body is not parsed before
  // that.
  auto guarded = [token](auto fn) {
    return [token, fn](const ServerRequest& req) -> ServerResponse {
      if (!TokenMatches(req.headers.Get(kTokenHeader), token)) return writeErr(401, kBadToken);
      return fn(req);
    };
  };
  router.Handle("GET", "/status", guarded([&handler](const ServerRequest&) {
                  return writeJSON(200, handler.Status());
                }));
  router.Handle("POST", "/bind", guarded([&handler](const ServerRequest& req) {
                  types::IPCBindRequest body;
                  if (!readJSON(req, body)) return writeErr(400, kBadBody);
                  Result<types::IPCStatus> st = handler.Bind(body);
                  if (!st) return bindErr(st.error());
                  return writeJSON(200, *st);
                }));
  router.Handle("POST", "/unbind", guarded([&handler](const ServerRequest&) {
                  corvane::Status st = handler.Unbind();
                  if (!st) return writeErr(500, st.error().Text());
                  return writeJSON(200, types::OkBody{});
                }));
  router.Handle("POST", "/beat", guarded([&handler](const ServerRequest&) {
                  corvane::Status st = handler.Beat();
                  if (!st) return writeErr(500, st.error().Text());
                  return writeJSON(200, types::OkBody{});
                }));
  return router;
}

Result<std::unique_ptr<Server>> Server::Serve(const std::string& dataDir, Handler& handler,
                                              const platform::FileAccess& readers) {
  std::unique_ptr<Server> s(new Server(keys::NewIPCToken(), dataDir));
  platform::Router router = detail::Routes(handler, s->token_);

  platform::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = 0;
  // Port 0 lets the system choose a free port. The callback owns the router, which is moved into
  // it.
  auto srv = platform::HttpServer::Start(
      opts, [r = std::move(router)](const ServerRequest& req) { return r.Dispatch(req); });
  if (!srv) return std::unexpected(srv.error());
  s->srv_ = std::move(*srv);

  Info info{s->srv_->Port(), s->token_, platform::ProcessId()};
  if (Status st = saveInfo(dataDir, info, readers); !st) {
    // The listener closes before the error is returned. Destroying s then runs Stop again, which
    // also removes an ipc.json at that path.
    s->srv_->Stop();
    return std::unexpected(st.error());
  }
  return s;
}

void Server::Stop() {
  if (!srv_) return;
  // Removing the file first keeps a console from finding an endpoint that is about to close. srv_
  // stays set, so a repeated call runs both steps again and each must bear that.
  CleanStale(dataDir_);
  srv_->Stop();
}

}  // namespace corvane::ipc
