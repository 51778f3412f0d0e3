// The agent's control channel on arbitrary bytes, both ways:
//
//  - as the server reads them (platform::ParseRequests: request after
//    pipelined request) and answers them (the control server's routes over a
//    stand-in agent): every answer is the one its route gives, with a JSON
//    body of the record that route sends;
//  - through the real control server on a loopback connection, sent at once
//    and followed by the end of the stream: the server answers exactly what
//    the parse predicts (interim "100 Continue" included, same status, HTTP
//    version and body) and then closes the connection, within seconds.
//
// The server's token differs at each start: the 48 characters kTokenStandIn
// in an input stand for it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipc/ipc.hpp"
#include "common/json/record.hpp"
#include "common/types/codec.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/files/tempdir.hpp"
#include "platform/net/http_server.hpp"

namespace corvane::fuzz {
namespace {

namespace http = boost::beast::http;
using platform::ParsedRequest;
using platform::ServerRequest;
using platform::ServerResponse;

constexpr std::string_view kTokenStandIn = "TOKEN-0123456789abcdef0123456789abcdef0123456789";
static_assert(kTokenStandIn.size() == 48);

// Answers from fixed records; a bind with an empty jwt fails, a beat always.
class StandInAgent final : public ipc::Handler {
 public:
  corvane::Status Beat() override { return Fail("心跳失败: no server"); }
  Result<types::IPCStatus> Bind(const types::IPCBindRequest& req) override {
    if (req.jwt.empty()) return Fail("绑定失败: jwt 为空");
    types::IPCStatus st = Status();
    st.bound = true;
    st.machineId = 42;
    st.name = req.name;
    return st;
  }
  types::IPCStatus Status() override {
    return types::IPCStatus{.serverUrl = "https://server.example", .agentVersion = "0.6.0"};
  }
  corvane::Status Unbind() override { return {}; }
};

// The server's data directory goes once the server has written ipc.json to
// it: the server does not need it any more.
std::unique_ptr<ipc::Server> ServeInPassingDirectory(ipc::Handler& agent) {
  Result<std::string> dir = platform::MakePrivateTempDir("corvane-control-fuzz-");
  CORVANE_FUZZ_CHECK(dir, "no temporary directory");
  Result<std::unique_ptr<ipc::Server>> server = ipc::Server::Serve(*dir, agent);
  platform::RemoveAllQuiet(*dir);
  CORVANE_FUZZ_CHECK(server, "the control server does not start");
  return std::move(*server);
}

struct Harness {
  StandInAgent agent;
  std::unique_ptr<ipc::Server> server = ServeInPassingDirectory(agent);
  platform::Router routes = ipc::detail::Routes(agent, server->Token());
  platform::ServerOptions options;  // the limits Serve uses: the defaults
};

Harness& TheHarness() {
  static Harness* harness = new Harness();  // lives as long as the process
  return *harness;
}

// One answer the server is to send.
struct Answer {
  int status = 0;
  unsigned version = 11;
  std::optional<std::string> body;  // when it is known
  bool headOnly = false;
};

// The status of an authorised request on a known route, as the stand-in agent
// answers it; 0 for "200, 400 or 500" (a bind).
int RouteStatus(const std::string& path) {
  if (path == "/beat") return 500;
  if (path == "/bind") return 0;
  return 200;
}

// The error text of an answer that is no success.
std::string ErrorText(const std::string& path, int status) {
  if (status == 401) return ipc::kBadToken;
  if (status == 400) return ipc::kBadBody;
  return path == "/beat" ? "心跳失败: no server" : "绑定失败: jwt 为空";
}

// The routes' answer to a request, checked against what its route sends.
ServerResponse CheckedDispatch(const ServerRequest& req) {
  Harness& h = TheHarness();
  ServerResponse res = h.routes.Dispatch(req);
  const bool known =
      req.path == "/status" || req.path == "/bind" || req.path == "/unbind" || req.path == "/beat";
  const bool method = req.method == (req.path == "/status" ? "GET" : "POST");
  const std::string* token = req.headers.Get(ipc::kTokenHeader);
  const bool allowed = token != nullptr && *token == h.server->Token();
  int want = !known ? 404 : !method ? 405 : !allowed ? 401 : RouteStatus(req.path);
  if (want == 0 && (res.status == 200 || res.status == 400 || res.status == 500)) want = res.status;
  CORVANE_FUZZ_CHECK(res.status == want, req.method + " " + req.target + " answered " +
                                             std::to_string(res.status) + ", not " +
                                             std::to_string(want));
  if (!known || !method) return res;
  if (res.status == 200 && req.path != "/status" && req.path != "/bind") {
    types::OkBody ok{false};
    CORVANE_FUZZ_CHECK(json::Decode(res.body, ok) && ok.ok, "ok answer: " + res.body);
  } else if (res.status == 200) {
    types::IPCStatus st;
    CORVANE_FUZZ_CHECK(json::Decode(res.body, st), "status answer is not JSON: " + res.body);
    CORVANE_FUZZ_CHECK(st.bound == (req.path == "/bind") && st.agentVersion == "0.6.0",
                       "not the agent's status: " + res.body);
  } else {
    types::ErrorBody err;
    CORVANE_FUZZ_CHECK(json::Decode(res.body, err) && err.error == ErrorText(req.path, res.status),
                       "error answer: " + res.body);
  }
  return res;
}

// The answers the server sends to `bytes` before it closes the connection.
std::vector<Answer> Predict(std::string_view bytes) {
  std::vector<Answer> answers;
  for (const ParsedRequest& p : platform::ParseRequests(bytes, TheHarness().options)) {
    if (p.continued) answers.push_back({100, 11, "", false});  // no body
    if (p.outcome == ParsedRequest::Outcome::Refused) {
      CORVANE_FUZZ_CHECK(p.status == 400 || p.status == 413 || p.status == 431,
                         "refused with " + std::to_string(p.status));
      answers.push_back({p.status, p.version, std::nullopt, false});
    } else if (p.outcome == ParsedRequest::Outcome::Request) {
      ServerResponse res = CheckedDispatch(p.request);
      const bool head = p.request.method == "HEAD";
      answers.push_back({res.status, p.version, head ? "" : res.body, head});
    }
  }
  return answers;
}

// A connection to the control server. libFuzzer's time-out alarm may cut
// into any call (EINTR): a cut connect goes on by itself.
int Connect() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  CORVANE_FUZZ_CHECK(fd >= 0, "socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(TheHarness().server->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    CORVANE_FUZZ_CHECK(errno == EINTR, "cannot connect to the control server");
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) CORVANE_FUZZ_CHECK(errno == EINTR, "poll failed");
    int error = 0;
    socklen_t len = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    CORVANE_FUZZ_CHECK(error == 0, "cannot connect to the control server");
  }
  return fd;
}

// Sends the bytes at once, ends the stream and reads until the server closes.
// Returns what came, and whether the connection was reset before the end.
std::pair<std::string, bool> Exchange(std::string_view bytes) {
  const int fd = Connect();
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close before it has read everything
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string got;
  bool reset = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    CORVANE_FUZZ_CHECK(std::chrono::steady_clock::now() < deadline,
                       "the server neither answered nor closed within 5 s; so far: " + got);
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 1000);
    if (ready <= 0) {
      CORVANE_FUZZ_CHECK(ready == 0 || errno == EINTR, "poll failed");
      continue;
    }
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    reset = n < 0 && errno == ECONNRESET;
    CORVANE_FUZZ_CHECK(n == 0 || reset, "receiving failed");
    break;
  }
  linger off{1, 0};  // no TIME_WAIT left behind: connections come by the thousand
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  close(fd);
  return {got, reset};
}

std::string Statuses(const std::vector<Answer>& answers) {
  std::string out = "predicted:";
  for (const Answer& a : answers) out += " " + std::to_string(a.status);
  return out;
}

// The answers in `wire` match the prediction, in order; all of them unless
// the connection was reset.
void CompareAnswers(std::string_view wire, bool reset, const std::vector<Answer>& want) {
  const std::string context = "\n" + Statuses(want) + "\nreceived:\n" + std::string(wire);
  std::size_t i = 0;
  for (; i < want.size() && !wire.empty(); ++i) {
    http::response_parser<http::string_body> parser;
    parser.skip(want[i].headOnly);
    parser.eager(true);
    boost::system::error_code ec;
    const std::size_t n = parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    if (ec == http::error::need_more && reset) break;
    CORVANE_FUZZ_CHECK(!ec && parser.is_done(), "answer " + std::to_string(i) +
                                                    " is not HTTP: " + std::string(wire) + context);
    wire.remove_prefix(n);
    const auto& got = parser.get();
    const std::string where = context + "\nanswer " + std::to_string(i) + ": ";
    CORVANE_FUZZ_CHECK(got.result_int() == static_cast<unsigned>(want[i].status),
                       where + "status " + std::to_string(got.result_int()) + ", predicted " +
                           std::to_string(want[i].status));
    CORVANE_FUZZ_CHECK(got.version() == want[i].version, where + "HTTP version");
    CORVANE_FUZZ_CHECK(!want[i].body || got.body() == *want[i].body, where + "body " + got.body());
  }
  CORVANE_FUZZ_CHECK(wire.empty(), "more than the predicted answers" + context);
  CORVANE_FUZZ_CHECK(i == want.size() || reset,
                     std::to_string(want.size() - i) + " predicted answers missing" + context);
}

std::string WithToken(std::string_view data) {
  std::string bytes(data);
  const std::string& token = TheHarness().server->Token();
  for (auto at = bytes.find(kTokenStandIn); at != std::string::npos;
       at = bytes.find(kTokenStandIn, at + token.size())) {
    bytes.replace(at, kTokenStandIn.size(), token);
  }
  return bytes;
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::fuzz;
  const std::string bytes = WithToken(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::vector<Answer> predicted = Predict(bytes);
  auto [wire, reset] = Exchange(bytes);
  CompareAnswers(wire, reset, predicted);
  return 0;
}
