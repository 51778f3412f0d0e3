#pragma once
// The local control channel between the console and the agent on one machine:
// plain HTTP on 127.0.0.1 at a port the agent picks at each start, proved by
// a fresh 48-character token in the X-IPC-Token header. The agent publishes
// port and token in ipc.json in its data directory while its server serves.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "common/json/json.hpp"
#include "common/types/types.hpp"
#include "platform/files/fs.hpp"

namespace corvane::platform {
class HttpServer;
class HttpClient;
class Router;
}  // namespace corvane::platform

namespace corvane::ipc {

// The endpoint file's record.
struct Info {
  std::int64_t Port = 0;
  std::string Token;
  std::int64_t PID = 0;
};
Status WriteJson(json::Writer& w, const Info& info);
Status ReadJson(const json::Value& v, Info& info);

// The data directory joined with "ipc.json".
std::string infoPath(const std::string& dataDir);

// The agent's side. Calls arrive concurrently from request threads.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual corvane::Status Beat() = 0;
  virtual Result<types::IPCStatus> Bind(const types::IPCBindRequest& req) = 0;
  virtual types::IPCStatus Status() = 0;
  virtual corvane::Status Unbind() = 0;
};

inline constexpr std::size_t kMaxBindBody = 65536;
inline constexpr const char* kTokenHeader = "X-IPC-Token";
inline constexpr const char* kBadToken = "IPC token 无效";
inline constexpr const char* kBadBody = "请求体不是合法 JSON";

// The running control server. The handler must outlive it: destruction waits
// for requests whose handler call is still running.
class Server {
 public:
  // Listens on 127.0.0.1:0 with a fresh token, serves, then writes ipc.json:
  // owner-only, or readable by `readers` too (a group on Linux, accounts on
  // Windows), who may then control the agent. When the file cannot be written
  // the listener is closed and the error returned; nothing is left behind.
  static Result<std::unique_ptr<Server>> Serve(const std::string& dataDir, Handler& handler,
                                               const platform::FileAccess& readers = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Deletes ipc.json first, then closes the listener and every open
  // connection at once. Idempotent.
  void Stop();

  std::uint16_t Port() const;
  const std::string& Token() const { return token_; }

 private:
  Server(std::string token, std::string dataDir);
  std::unique_ptr<platform::HttpServer> srv_;
  std::string token_;
  std::string dataDir_;
};

namespace detail {
// The control server's routes: every request must carry `token` in
// kTokenHeader (else 401), then GET /status, POST /bind, /unbind and /beat
// call the handler. Serve answers with these; a caller needs
// platform/net/http_server.hpp.
platform::Router Routes(Handler& handler, const std::string& token);
}  // namespace detail

// Deletes the endpoint file, ignoring every error.
void CleanStale(const std::string& dataDir);
Status saveInfo(const std::string& dataDir, const Info& info,
                const platform::FileAccess& readers = {});

// Reads the endpoint file. A missing file gives "读取 <path> 失败(Agent 未安装或
// 未运行?): <cause>" with the cause attached (ErrorKind::NotFound).
Result<Info> LoadInfo(const std::string& dataDir);

// The console's side: one small client per use. A stop request on `stop` ends
// its calls in flight at once (the console's quit).
class Client {
 public:
  static Result<Client> Dial(const std::string& dataDir, std::stop_token stop = {});

  Result<types::IPCStatus> Status();
  Result<types::IPCStatus> Bind(const std::string& jwt, const std::string& name,
                                const std::string& osInfo);
  corvane::Status Unbind();

  const Info& info() const { return info_; }

 private:
  corvane::Status doRequest(const std::string& method, const std::string& path,
                            const std::optional<std::string>& body, std::string* answer);
  std::string base_;
  std::shared_ptr<const platform::HttpClient> http_;
  Info info_;
};

inline constexpr std::chrono::seconds kClientTimeout{10};

}  // namespace corvane::ipc
