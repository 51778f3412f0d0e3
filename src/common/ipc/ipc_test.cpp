/*
 * Exercises both ends of the local control channel over real loopback HTTP. Served runs the real
 * Server over a FakeHandler and sends it raw requests, so the server is judged without the Client.
 * Agentish does the reverse: it publishes an endpoint file for an HTTP server with scripted
 * answers, and the real Client dials that. Handler calls and callbacks run on server threads,
 * which is why the held Bind and the recorded request are handled under a mutex.
 */
#include "common/ipc/ipc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include "common/json/record.hpp"
#include "common/types/codec.hpp"
#include "platform/files/fs.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/http_server.hpp"
#include "support/lib/testdir.hpp"

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvane::ipc {
namespace {

using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;

// A handler whose answers the tests choose; Bind can be held until released.
class FakeHandler : public Handler {
 public:
  corvane::Status Beat() override {
    if (!beatErr.empty()) return Fail(beatErr);
    return {};
  }
  // Records the request, signals that it has entered, then blocks while holdBind is set. The wait
  // gives up the lock, so a test can see binds reach 1 while the call is still held.
  Result<types::IPCStatus> Bind(const types::IPCBindRequest& req) override {
    {
      std::unique_lock lock(mu);
      lastBind = req;
      ++binds;
      bindEntered.notify_all();
      release.wait(lock, [&] { return !holdBind; });
    }
    if (!bindErr.empty()) return Fail(bindErr);
    types::IPCStatus st = Status();
    st.bound = true;
    st.name = req.name;
    return st;
  }
  // Takes no lock and waits for nothing, so a status request can be answered while a Bind is held.
  types::IPCStatus Status() override {
    types::IPCStatus st;
    st.serverUrl = "http://127.0.0.1:8080";
    st.agentVersion = "0.6.0";
    st.rdpDetail = "detail";
    return st;
  }
  corvane::Status Unbind() override { return {}; }

  // The flag changes under the lock, so a Bind that has just tested it and is about to sleep
  // cannot miss the wake-up.
  void Release() {
    std::lock_guard lock(mu);
    holdBind = false;
    release.notify_all();
  }

  std::mutex mu;
  std::condition_variable bindEntered, release;
  bool holdBind = false;
  int binds = 0;
  types::IPCBindRequest lastBind;
  std::string bindErr, beatErr;
};

// Member order matters: members are destroyed in reverse, so the server goes before the handler it
// calls and the directory that holds its file.
struct Served {
  testing::TempDir dir;
  FakeHandler handler;
  std::unique_ptr<Server> server;
  HttpClient http{platform::HttpClientOptions{.timeout = std::chrono::seconds(5),
                                              .maxBody = 1 << 20,
                                              .useProxy = false,
                                              .maxRedirects = 0,
                                              .stop = {}}};
  Served() {
    auto s = Server::Serve(dir.Str(), handler);
    EXPECT_TRUE(s) << s.error().Text();
    server = std::move(*s);
  }
  // Without a token the header is left out altogether, which is a different case from a wrong
  // token. A transport failure fails the test and yields a default response, so the caller's own
  // checks still run.
  HttpResponse Send(const std::string& method, const std::string& path,
                    std::optional<std::string> token, std::optional<std::string> body = {}) {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + path;
    if (token) req.headers.Add(kTokenHeader, *token);
    if (body) {
      req.body = body;
      req.headers.Add("Content-Type", "application/json");
    }
    auto resp = http.Send(req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp.value_or(HttpResponse{});
  }
};

TEST(ControlServer, EndpointFileLayoutAndLifetime) {
  Served s;
  std::string path = infoPath(s.dir.Str());
  std::string text = testing::ReadFile(path);
  // The pattern fixes the indentation, the key order, a token of 48 lowercase hex digits and the
  // absence of a final newline, since regex_match must consume the whole text.
  std::regex layout(
      R"re(^\{\n  "port": (\d+),\n  "token": "([0-9a-f]{48})",\n  "pid": \d+\n\}$)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
  EXPECT_EQ(std::stoi(m[1]), s.server->Port());
  EXPECT_EQ(m[2], s.server->Token());
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  Result<Info> info = LoadInfo(s.dir.Str());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Token, s.server->Token());

  // A second server on the same directory gets its own port and token.
  FakeHandler other;
  // Both servers publish to the same path, so this replaces the first one's file; the checks of
  // its contents have to come earlier.
  auto second = Server::Serve(s.dir.Str(), other);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->Port(), s.server->Port());
  EXPECT_NE((*second)->Token(), s.server->Token());
  (*second)->Stop();

  // Stop removes the file before the port stops answering.
  std::uint16_t port = s.server->Port();
  s.server->Stop();
  EXPECT_FALSE(platform::Exists(path));
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/status";
  EXPECT_FALSE(s.http.Send(req));
}

// The endpoint file for the accounts allowed to control the agent: on Linux
// readable by their group and nobody else; on Windows (no group of a file)
// refused with nothing left behind.
TEST(ControlServer, EndpointFileForTheControlGroup) {
  testing::TempDir dir;
  FakeHandler handler;
  const std::string path = infoPath(dir.Str());
#ifndef _WIN32
  // The process's own effective group is used because a file's owner may hand it to a group he
  // belongs to without extra rights.
  const group* own = ::getgrgid(::getegid());
  ASSERT_NE(own, nullptr);
  auto s = Server::Serve(dir.Str(), handler,
                         {.readerGroup = std::string(own->gr_name), .readerSids = {}});
  ASSERT_TRUE(s) << s.error().Text();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so a stray one of those also fails the
  // check.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(LoadInfo(dir.Str())->Token, (*s)->Token());
#else
  auto s =
      Server::Serve(dir.Str(), handler, {.readerGroup = std::string("corvane"), .readerSids = {}});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("not supported on Windows"), std::string::npos)
      << s.error().Text();
  EXPECT_FALSE(platform::Exists(path));
#endif
}

TEST(ControlServer, TokenAndRouting) {
  Served s;
  std::string token = s.server->Token();
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The token cases are absent, wrong, upper-cased and one character short (47 of 48). The 405 and
  // 404 cases send no token, which shows that method and path are settled before the token is
  // checked.
  struct Case {
    std::string method, path;
    std::optional<std::string> token;
    int status;
  } cases[] = {
      {"GET", "/status", std::nullopt, 401},  {"GET", "/status", "wrong", 401},
      {"GET", "/status", upper, 401},         {"GET", "/status", token.substr(0, 47), 401},
      {"GET", "/status", token, 200},         {"GET", "/bind", std::nullopt, 405},
      {"POST", "/status", std::nullopt, 405}, {"GET", "/other", std::nullopt, 404},
      {"POST", "/unbind", token, 200},        {"POST", "/beat", token, 200},
  };
  for (const auto& c : cases) {
    HttpResponse r = s.Send(c.method, c.path, c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"IPC token 无效\"}\n");
    }
    if (c.status == 200 || c.status == 401) {
      const std::string* ct = r.headers.Get("Content-Type");
      ASSERT_NE(ct, nullptr);
      EXPECT_EQ(*ct, "application/json; charset=utf-8");
      ASSERT_FALSE(r.body.empty());
      EXPECT_EQ(r.body.back(), '\n');
      EXPECT_NE(r.body[r.body.size() - 2], '\n');
    }
  }
  // A body sent to a route that takes none is ignored, not refused.
  EXPECT_EQ(s.Send("POST", "/unbind", token, "ignored body").body, "{\"ok\":true}\n");
}

TEST(ControlServer, BindBodies) {
  Served s;
  const std::string token = s.server->Token();
  // At 70,000 characters the name runs past the 65,536 bytes the server reads, so the JSON is cut
  // inside the string and answered with 400.
  std::string longName(70000, 'a');
  // Malformed text, a wrong top-level type and a wrong member type all give 400. A null body is
  // accepted and leaves the record at its defaults, text after the first value is ignored, and
  // NAME is taken for name.
  struct Case {
    std::string body;
    int status;
    std::string name;
  } cases[] = {
      {"", 400, ""},
      {"{", 400, ""},
      {"not json", 400, ""},
      {"[]", 400, ""},
      {"42", 400, ""},
      {R"({"jwt": 5})", 400, ""},
      {"{\"name\":\"" + longName + "\"}", 400, ""},
      {R"({"jwt":"j","name":"pc"} trailing text)", 200, "pc"},
      {"null", 200, ""},
      {R"({"NAME":"upper"})", 200, "upper"},
  };
  for (const auto& c : cases) {
    HttpResponse r = s.Send("POST", "/bind", token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    if (c.status == 400) {
      EXPECT_EQ(r.body, "{\"error\":\"请求体不是合法 JSON\"}\n");
    }
    if (c.status == 200) {
      types::IPCStatus st;
      ASSERT_TRUE(json::Decode(r.body, st));
      EXPECT_EQ(st.name, c.name);
    }
  }
  // A first value complete within the limit is accepted even when more follows.
  std::string padded = R"({"name":"ok"})" + std::string(70000, ' ');
  EXPECT_EQ(s.Send("POST", "/bind", token, padded).status, 200);

  // A plain failure carries no refusal from the management server, so it becomes a 500 with its
  // text unchanged.
  s.handler.bindErr = "本机已绑定为 machineId=42;如需重绑请先解绑";
  HttpResponse r = s.Send("POST", "/bind", token, "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"本机已绑定为 machineId=42;如需重绑请先解绑\"}\n");
  s.handler.beatErr = "heartbeat: api 401: x";
  EXPECT_EQ(s.Send("POST", "/beat", token).status, 500);
}

TEST(ControlServer, StatusAnsweredWhileBindBlocks) {
  Served s;
  const std::string token = s.server->Token();
  s.handler.holdBind = true;
  // Sent from another thread because the call returns only after Release, and this thread must be
  // free to ask for the status meanwhile.
  auto bind = std::async(std::launch::async, [&] { return s.Send("POST", "/bind", token, "{}"); });
  {
    // Seeing binds at 1 proves that the handler is inside Bind. Without this wait the status
    // requests could be answered before the bind arrived and would prove nothing.
    std::unique_lock lock(s.handler.mu);
    ASSERT_TRUE(s.handler.bindEntered.wait_for(lock, std::chrono::seconds(5),
                                               [&] { return s.handler.binds == 1; }));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Send("GET", "/status", token).status, 200);
  s.handler.Release();
  EXPECT_EQ(bind.get().status, 200);
}

// The console's client against an agent-like server whose answers the test picks.
struct Agentish {
  testing::TempDir dir;
  std::unique_ptr<platform::HttpServer> srv;
  std::mutex mu;
  platform::ServerRequest last;
  platform::ServerResponse answer;

  Agentish() {
    // The callback runs on a server thread, so it records the request and copies the answer under
    // the lock that Answer also takes. It checks no token; the tests look at the recorded headers
    // instead.
    auto s = platform::HttpServer::Start({}, [this](const platform::ServerRequest& r) {
      std::lock_guard lock(mu);
      last = r;
      return answer;
    });
    EXPECT_TRUE(s);
    srv = std::move(*s);
    EXPECT_TRUE(saveInfo(dir.Str(), Info{srv->Port(), "tok", 1}));
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu);
    // Starting from a fresh response keeps anything set for an earlier answer from carrying over.
    answer = platform::ServerResponse{};
    answer.status = status;
    answer.body = std::move(body);
  }
};

TEST(ControlClient, ErrorTexts) {
  Agentish a;
  Result<Client> c = Client::Dial(a.dir.Str());
  ASSERT_TRUE(c);
  // An empty error member counts as no message, so the last case shows the raw body. With an empty
  // body nothing follows the colon and space.
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {401, R"({"error":"IPC token 无效"})", "ipc 401 Unauthorized: IPC token 无效"},
      {500, "", "ipc 500 Internal Server Error: "},
      {400, "oops", "ipc 400 Bad Request: oops"},
      {500, R"({"error":""})", R"(ipc 500 Internal Server Error: {"error":""})"},
  };
  for (const auto& k : cases) {
    a.Answer(k.status, k.body);
    Result<types::IPCStatus> st = c->Status();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), k.want);
  }
  a.Answer(200, "");
  Result<types::IPCStatus> empty = c->Status();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->bound);
  EXPECT_EQ(empty->serverUrl, "");

  a.Answer(200, "{\"bound\":true," + std::string(1 << 20, ' ') + "}");
  EXPECT_FALSE(c->Status());
}

TEST(ControlClient, RequestsCarryTokenAndBodiesOnlyWhenNeeded) {
  Agentish a;
  Result<Client> c = Client::Dial(a.dir.Str());
  ASSERT_TRUE(c);
  a.Answer(200, R"({"ok":true})");
  ASSERT_TRUE(c->Unbind());
  EXPECT_EQ(a.last.path, "/unbind");
  EXPECT_EQ(*a.last.headers.Get("X-IPC-Token"), "tok");
  // Content-Type goes out only with a body, and Unbind has none.
  EXPECT_FALSE(a.last.headers.Has("Content-Type"));
  EXPECT_EQ(a.last.body, "");

  a.Answer(200, R"({"bound":true,"machineId":42})");
  Result<types::IPCStatus> st = c->Bind("jwt&", "pc", "");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->machineId, 42);
  EXPECT_EQ(a.last.body, R"({"jwt":"jwt\u0026","name":"pc","osInfo":""})");
  EXPECT_EQ(*a.last.headers.Get("Content-Type"), "application/json");
}

TEST(ControlClient, DialFailures) {
  testing::TempDir dir;
  Result<Client> none = Client::Dial(dir.Str());
  ASSERT_FALSE(none);
  // The kind of the underlying read error survives the added text, so a caller can tell a missing
  // file from other failures.
  EXPECT_TRUE(none.error().Is(ErrorKind::NotFound));
  std::string want = "读取 " + infoPath(dir.Str()) + " 失败(Agent 未安装或未运行?): ";
  EXPECT_EQ(none.error().Text().substr(0, want.size()), want);

  // An empty object decodes with every field at its default. Dial does not contact the agent, so
  // it succeeds with port 0 and the failure shows only at the first request.
  testing::WriteFile(infoPath(dir.Str()), "{}");
  Result<Client> zero = Client::Dial(dir.Str());
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->info().Port, 0);
  EXPECT_FALSE(zero->Status());

  // An empty file is not JSON and a string is not a port number, so both fail while Dial reads the
  // file.
  testing::WriteFile(infoPath(dir.Str()), "");
  EXPECT_FALSE(Client::Dial(dir.Str()));
  testing::WriteFile(infoPath(dir.Str()), R"({"port":"x"})");
  EXPECT_FALSE(Client::Dial(dir.Str()));
}

}  // namespace
}  // namespace corvane::ipc
