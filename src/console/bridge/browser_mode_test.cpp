// Browser mode's web protocol, spoken over raw sockets so every header (Host,
// Origin, the token) is the test's own: page files, the Host/Origin guard,
// the bridge call's statuses and the event stream, all against the real
// back end with its state in a temporary directory.

#include "console/bridge/browser_mode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "console/bridge/backend.hpp"
#include "console/web/web_assets.hpp"
#include "platform/net/tcp.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// 48 lowercase hex digits ending in "f". The token tests derive near misses from this value, one
// of them by changing only the case of that last digit, so it has to end in a letter.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// A status of 0 means no answer could be parsed. It matches no status the tests expect, so a
// failed exchange also fails the check that follows it.
struct RawResponse {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;

  // The first value of a header field (name without regard to case).
  std::string Header(const std::string& name) const {
    // Lowering the case byte by byte keeps the length, so an offset found in this copy is also
    // valid in `head`, from which the value is taken in its original case.
    std::string lowerHead = head;
    for (char& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break and the closing colon tie the match to a whole field name: asking for
    // "Type" does not find "Content-Type".
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ':';
    std::size_t at = lowerHead.find(key);
    if (at == std::string::npos) return "";
    std::size_t start = head.find_first_not_of(' ', at + key.size());
    // The last field has no line break after it, because Exchange cuts the head at the blank line.
    // The search then gives npos, and substr clamps the huge length to the end of the head.
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // Host comes from the test
  std::string body;
};

// Adds Content-Length and Connection itself, so `headers` should not carry them. Nothing is
// checked or escaped, which lets a test send a missing Host or a path such as "/../app.js" exactly
// as written.
std::string RequestText(const Request& r) {
  std::string text = r.method + " " + r.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : r.headers) text += name + ": " + value + "\r\n";
  // A POST with an empty body still announces a length of 0, so the empty-body case arrives as a
  // complete request and can be answered with 400.
  if (!r.body.empty() || r.method == "POST") {
    text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  // Exchange reads until the connection ends. Without this request to close, a connection kept
  // open would hold it until its deadline.
  text += "Connection: close\r\n\r\n" + r.body;
  return text;
}

// Sends one request and reads the answer up to the server's close.
RawResponse Exchange(std::uint16_t port, const Request& r) {
  auto conn = platform::TcpConn::Dial("127.0.0.1", port, std::chrono::seconds(5));
  // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
  // value. The early return hands back status 0.
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().Text());
  if (!conn) return {};
  // One fixed point in time for the write and all reads together, not ten seconds for each.
  conn->SetDeadline(Clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(conn->Write(RequestText(r)).has_value());
  std::string all;
  for (;;) {
    auto chunk = conn->Read(64 * 1024);
    // Any read error ends the loop, a time-out as well as the server's close. Whatever has arrived
    // by then is parsed.
    if (!chunk) break;
    all += *chunk;
  }
  RawResponse out;
  std::size_t end = all.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << all;
  if (end == std::string::npos) return out;
  out.head = all.substr(0, end);
  // The bytes after the blank line are taken as sent, with no chunked decoding, so the exact body
  // comparisons rely on an answer in plain form.
  out.body = all.substr(end + 4);
  // In "HTTP/1.1 200 OK" the first nine characters are the version and a space, so the status
  // digits are characters 9 to 11.
  if (out.head.size() > 12) out.status = std::stoi(out.head.substr(9, 3));
  return out;
}

// An open event stream: reads until a wanted text shows up.
class EventStream {
 public:
  // Sends the request but does not wait for the answer; a test has to call WaitFor before it
  // relies on the stream being subscribed. If dialling fails, `conn_` stays empty, and WaitFor and
  // EndsWithin then return false.
  EventStream(std::uint16_t port, const std::string& target) {
    auto conn = platform::TcpConn::Dial("127.0.0.1", port, std::chrono::seconds(5));
    if (!conn) {
      ADD_FAILURE() << conn.error().Text();
      return;
    }
    conn_.emplace(std::move(*conn));
    Request r;
    r.target = target;
    r.headers = {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Accept", "text/event-stream"}};
    conn_->SetDeadline(Clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(conn_->Write(RequestText(r)).has_value());
  }

  // Reads until `text` has arrived; false when the time ran out or the
  // stream ended first.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!conn_) return false;
    conn_->SetDeadline(Clock::now() + timeout);
    // Searches everything received since the stream opened, so text that came in during an earlier
    // wait counts and returns true without another read. The deadline set above covers the whole
    // wait, however many chunks it takes.
    while (received_.find(text) == std::string::npos) {
      auto chunk = conn_->Read(64 * 1024);
      if (!chunk) {
        return false;
      }
      received_ += *chunk;
    }
    return true;
  }

  // Whether the server closed the stream within the time.
  bool EndsWithin(std::chrono::milliseconds timeout) {
    if (!conn_) return false;
    conn_->SetDeadline(Clock::now() + timeout);
    for (;;) {
      auto chunk = conn_->Read(64 * 1024);
      // Every error except a time-out counts as the end of the stream, a reset connection
      // included. Data that arrives before the end is kept and the wait goes on under the same
      // deadline.
      if (!chunk) return !chunk.error().Is(ErrorKind::Timeout);
      received_ += *chunk;
    }
  }

  const std::string& Received() const { return received_; }

 private:
  std::optional<platform::TcpConn> conn_;
  // Never trimmed: it starts with the status line and header fields, which is why a test can check
  // "HTTP/1.1 200" here.
  std::string received_;
};

// Gives each test its own back end, hub and server on a fresh port. The server only borrows the
// bridge and the hub, so both are created before it and released after it.
class BrowserModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BackendOptions options;
    options.statePath = dir_.File("console.json");
    options.agent.dataDir = dir_.File("data");
    // The same hub goes to the back end, which emits into it, and to the server, which feeds the
    // event streams from it. With two separate hubs no event would reach a stream.
    hub_ = std::make_shared<EventHub>();
    backend_ = std::make_unique<Backend>(hub_, options);
    // Port 0 lets the system choose a free port, so runs side by side do not collide; the real
    // number is read back from Port() below.
    auto server = BrowserServer::Start(backend_->bridge(), *hub_, {0, kToken});
    // A fatal failure here skips the test body, but TearDown still runs, with `server_` empty.
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    port_ = server_->Port();
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  // The order matters. Closing the hub ends the subscriptions that open streams wait on, then the
  // server goes while the bridge it refers to still exists, and only then is the back end shut
  // down and destroyed.
  void TearDown() override {
    hub_->Close();
    server_.reset();
    if (backend_) backend_->Shutdown();
    backend_.reset();
  }

  RawResponse Get(const std::string& target) {
    Request r;
    r.target = target;
    r.headers = {{"Host", host_}};
    return Exchange(port_, r);
  }

  // An absent token leaves the header field out, while an empty string sends the field with no
  // value. Both must be refused, so the two stay distinct.
  RawResponse CallBridge(const std::string& body, std::optional<std::string> token = kToken) {
    Request r;
    r.method = "POST";
    r.target = "/bridge/call";
    r.headers = {{"Host", host_}, {"Content-Type", "application/json"}};
    if (token) r.headers.emplace_back("X-Bridge-Token", *token);
    r.body = body;
    return Exchange(port_, r);
  }

  // Declared first and so destroyed last, after the members that use files in it.
  testing::TempDir dir_;
  std::shared_ptr<EventHub> hub_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<BrowserServer> server_;
  std::uint16_t port_ = 0;
  std::string host_;
};

TEST_F(BrowserModeTest, PageAddressCarriesPortAndToken) {
  EXPECT_EQ(server_->PageUrl(), "http://" + host_ + "/?token=" + kToken);
}

TEST_F(BrowserModeTest, ServesThePageFilesAndTheBridgeModuleOnly) {
  struct Case {
    std::string path;
    int status;
    std::string file;  // embedded file expected as the body
    std::string type;
  };
  // Paths are a fixed mapping, not embedded file names: "/bridge.js" answers with bridge-http.js,
  // while "/index.html" and "/bridge-http.js" are 404 although those files are embedded. A query
  // does not affect the lookup, but a trailing slash does.
  const std::vector<Case> cases = {
      {"/", 200, "index.html", "text/html; charset=utf-8"},
      {"/?token=abc", 200, "index.html", "text/html; charset=utf-8"},
      {"/app.js", 200, "app.js", "text/javascript; charset=utf-8"},
      {"/style.css", 200, "style.css", "text/css; charset=utf-8"},
      {"/bridge.js", 200, "bridge-http.js", "text/javascript; charset=utf-8"},
      {"/bridge-common.js", 200, "bridge-common.js", "text/javascript; charset=utf-8"},
      {"/index.html", 404, "", ""},
      {"/bridge-http.js", 404, "", ""},
      {"/bridge-native.js", 404, "", ""},
      {"/favicon.ico", 404, "", ""},
      {"/app.js/", 404, "", ""},
      {"/../app.js", 404, "", ""},
      {"/bridge", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawResponse res = Get(c.path);
    EXPECT_EQ(res.status, c.status);
    if (c.file.empty()) continue;
    const EmbeddedFile* f = FindWebFile(c.file);
    ASSERT_NE(f, nullptr);
    // Compared with the embedded bytes, so editing the page needs no change here.
    EXPECT_EQ(res.body, std::string(f->bytes));
    EXPECT_EQ(res.Header("Content-Type"), c.type);
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    const std::string csp = res.Header("Content-Security-Policy");
    // Substring checks leave room for further directives in the policy.
    EXPECT_THAT(csp, HasSubstr("default-src 'none'"));
    EXPECT_THAT(csp, HasSubstr("script-src 'self'"));
    EXPECT_THAT(csp, HasSubstr("connect-src 'self'"));
    EXPECT_THAT(csp, HasSubstr("frame-ancestors 'none'"));
  }
}

TEST_F(BrowserModeTest, EmbeddedPageIsTheSourcePage) {
  const EmbeddedFile* index = FindWebFile("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_THAT(std::string(index->bytes), HasSubstr("<script type=\"module\" src=\"app.js\">"));
  const EmbeddedFile* app = FindWebFile("app.js");
  ASSERT_NE(app, nullptr);
  // The page imports its bridge under this name, so the server can supply the HTTP variant without
  // the script knowing.
  EXPECT_THAT(std::string(app->bytes), HasSubstr("from \"./bridge.js\""));
}

TEST_F(BrowserModeTest, RefusesForeignHostsAndOrigins) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;                   // empty: no Host field
    std::optional<std::string> origin;  // nothing: no Origin field
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, std::nullopt, 200},
      {"localhost:" + port, std::nullopt, 200},
      {"LocalHost:" + port, std::nullopt, 200},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
      {"localhost:" + port, "http://localhost:" + port, 200},
      {"", std::nullopt, 403},
      {"127.0.0.1", std::nullopt, 403},
      {"localhost", std::nullopt, 403},
      {"127.0.0.1:" + std::to_string(port_ + 1), std::nullopt, 403},
      {"attacker.example:" + port, std::nullopt, 403},
      {"127.0.0.1.attacker.example:" + port, std::nullopt, 403},
      {"[::1]:" + port, std::nullopt, 403},
      {"127.0.0.1:" + port, "http://attacker.example", 403},
      {"127.0.0.1:" + port, "null", 403},
      {"127.0.0.1:" + port, "https://127.0.0.1:" + port, 403},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + std::to_string(port_ + 1), 403},
      {"127.0.0.1:" + port, "http://localhost:" + port, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Host " + c.host + " Origin " + c.origin.value_or("-"));
    // The page and a bridge call with the right token alike.
    Request page;
    // A call that succeeds even when signed out, sent with the right token, so a 403 can only come
    // from the Host or Origin check.
    Request call;
    call.method = "POST";
    call.target = "/bridge/call";
    call.body = R"({"name":"LoginService.Session","args":[]})";
    call.headers = {{"X-Bridge-Token", kToken}};
    for (Request* r : {&page, &call}) {
      if (!c.host.empty()) r->headers.emplace_back("Host", c.host);
      if (c.origin) r->headers.emplace_back("Origin", *c.origin);
      EXPECT_EQ(Exchange(port_, *r).status, c.status) << r->method << " " << r->target;
    }
  }
  // Unknown paths are refused before they are looked up.
  Request r;
  r.target = "/nope";
  r.headers = {{"Host", "attacker.example:" + port}};
  // The same path with a good Host would give 404, so 403 shows that the guard runs first.
  EXPECT_EQ(Exchange(port_, r).status, 403);
}

TEST_F(BrowserModeTest, CallNeedsTheToken) {
  const std::string body = R"({"name":"LoginService.Session","args":[]})";
  std::string wrongLast = kToken;
  // Picks a digit that is certain to differ from the present one; here "f" becomes "0".
  wrongLast.back() = wrongLast.back() == '0' ? '1' : '0';
  // In order: no field, an empty one, the last digit changed, one digit too many (49), the first
  // digit dropped (47), and the last digit in upper case, which shows that the comparison respects
  // case.
  const std::vector<std::optional<std::string>> refused = {std::nullopt,
                                                           "",
                                                           wrongLast,
                                                           std::string(kToken) + "0",
                                                           std::string(kToken).substr(1),
                                                           std::string(kToken).substr(0, 47) + "F"};
  for (const auto& token : refused) {
    SCOPED_TRACE(token.value_or("<none>"));
    RawResponse res = CallBridge(body, token);
    EXPECT_EQ(res.status, 401);
    EXPECT_THAT(res.body, StartsWith("{\"error\":"));
  }
  // The same body with the right token succeeds, so the refusals above were due to the token
  // alone.
  RawResponse ok = CallBridge(body);
  EXPECT_EQ(ok.status, 200);
}

TEST_F(BrowserModeTest, CallAnswersResultOrError) {
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the exact body; empty: only a JSON error object
  };
  // Leaving out "args" equals an empty list, but an object in its place is a bad body, as is text
  // after the JSON value. ConnectService.ServiceShutdown gets the same 404 as an unknown name, so
  // a page cannot call it.
  const std::vector<Case> cases = {
      {R"({"name":"LoginService.Session","args":[]})", 200,
       R"({"result":{"server":"","username":"","loggedIn":false}})"},
      {R"({"name":"LoginService.Session"})", 200,
       R"({"result":{"server":"","username":"","loggedIn":false}})"},
      // Signing in needs a server address first: the operation's own error.
      {R"({"name":"LoginService.Login","args":["demo","demo12345"]})", 422,
       R"({"error":"请先设置服务端地址"})"},
      {R"({"name":"LoginService.Nope","args":[]})", 404, ""},
      {R"({"name":"ConnectService.ServiceShutdown","args":[]})", 404, ""},
      {R"({"name":"","args":[]})", 400, ""},
      {R"({"args":[]})", 400, ""},
      {R"({"name":7,"args":[]})", 400, ""},
      {R"({"name":"LoginService.Session","args":{}})", 400, ""},
      {R"(["LoginService.Session"])", 400, ""},
      {R"({"name":"LoginService.Session","args":[]} trailing)", 400, ""},
      {"", 400, ""},
      {"not json", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RawResponse res = CallBridge(c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_THAT(res.Header("Content-Type"), StartsWith("application/json"));
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer);
    } else {
      // The wording is left open here: the answer must be an object whose single member is a
      // non-empty "error".
      auto doc = json::Parse(res.body);
      ASSERT_TRUE(doc.has_value()) << res.body;
      ASSERT_EQ(doc->kind, json::Value::Kind::Object);
      ASSERT_EQ(doc->members.size(), 1u);
      EXPECT_EQ(doc->members[0].first, "error");
      EXPECT_FALSE(doc->members[0].second.text.empty());
    }
  }
}

TEST_F(BrowserModeTest, CallArgumentsReachTheOperation) {
  RawResponse set =
      CallBridge(R"({"name":"LoginService.SetServer","args":["http://127.0.0.1:9/a&b"]})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, R"({"result":null})");
  RawResponse session = CallBridge(R"({"name":"LoginService.Session","args":[]})");
  EXPECT_EQ(
      session.body,
      R"({"result":{"server":"http://127.0.0.1:9/a\u0026b","username":"","loggedIn":false}})");
}

// Browsers' EventSource cannot set header fields, so the stream takes its token from the query.
// The last target has the right value under the wrong name.
TEST_F(BrowserModeTest, EventStreamNeedsTheToken) {
  const std::vector<std::string> targets = {"/bridge/events",
                                            "/bridge/events?token=", "/bridge/events?token=abc",
                                            "/bridge/events?tok=" + std::string(kToken)};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Get(target).status, 401);
  }
}

TEST_F(BrowserModeTest, EventStreamDeliversConnectProgress) {
  EventStream first(port_, std::string("/bridge/events?token=") + kToken);
  // The token is found by name, not by being the first parameter.
  EventStream second(port_, std::string("/bridge/events?x=1&token=") + kToken);
  // The answer's head and the opening comment show each stream is subscribed.
  ASSERT_TRUE(first.WaitFor(": open\n\n")) << first.Received();
  ASSERT_TRUE(second.WaitFor(": open\n\n")) << second.Received();
  EXPECT_THAT(first.Received(), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(first.Received(), HasSubstr("text/event-stream"));

  // Signed out, a connect ends at once with an "error" progress event that
  // the connect service emits through the back end's event sink.
  RawResponse res = CallBridge(R"({"name":"ConnectService.Connect","args":[7,"pc<7>"]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"result":null})");
  for (EventStream* s : {&first, &second}) {
    ASSERT_TRUE(s->WaitFor("\n\n", std::chrono::seconds(10)));
    ASSERT_TRUE(s->WaitFor("event: connect:progress\ndata: {")) << s->Received();
    // Waits for the end of the event, so the payload is not parsed while half of it is still on
    // the way.
    ASSERT_TRUE(s->WaitFor("}\n\n")) << s->Received();
    const std::string& text = s->Received();
    std::size_t data = text.find("data: ", text.find("event: connect:progress"));
    // "data: " is 6 characters long, so the payload starts at data + 6 and runs to the next line
    // break.
    auto payload = json::Parse(text.substr(data + 6, text.find('\n', data) - data - 6));
    ASSERT_TRUE(payload.has_value()) << text;
    std::map<std::string, std::string> got;
    for (const auto& [key, value] : payload->members) got[key] = value.text;
    const std::map<std::string, std::string> want = {
        {"machineId", "7"}, {"name", "pc<7>"}, {"stage", "error"}, {"detail", "未登录"}};
    // Parsing into a map makes member order and escaping of "<" irrelevant, but an extra or
    // missing member still fails.
    EXPECT_EQ(got, want);
  }
}

TEST_F(BrowserModeTest, EventStreamsEndWhenTheServerStops) {
  EventStream stream(port_, std::string("/bridge/events?token=") + kToken);
  ASSERT_TRUE(stream.WaitFor(": open\n\n"));
  // TearDown closes the hub and destroys the server again after this test, so closing and stopping
  // must both tolerate being repeated.
  hub_->Close();
  server_->Stop();
  EXPECT_TRUE(stream.EndsWithin(std::chrono::seconds(5)));
}

TEST(SseMessageTest, OneDataLinePerPayloadLine) {
  EXPECT_EQ(SseMessage("connect:progress", R"({"stage":"ticket"})"),
            "event: connect:progress\ndata: {\"stage\":\"ticket\"}\n\n");
  // A line break inside the name would start a new field, so it becomes a space. In the payload
  // "\r\n" counts as one break, giving three data lines and no stray "\r".
  EXPECT_EQ(SseMessage("a\nb", "x\ny\r\nz"), "event: a b\ndata: x\ndata: y\ndata: z\n\n");
}

TEST(EventHubTest, ClosedHubEndsSubscriptionsAndRefusesNewOnes) {
  EventHub hub;
  auto early = hub.Subscribe();
  hub.Emit("e", "1");
  // A wait of zero is enough because Emit has queued the message by the time it returns.
  EXPECT_EQ(early->Next(std::chrono::milliseconds(0)), SseMessage("e", "1"));
  hub.Close();
  EXPECT_TRUE(early->Closed());
  EXPECT_EQ(early->Next(std::chrono::milliseconds(0)), std::nullopt);
  // A closed hub still returns a subscription, one that is already closed, so a caller learns of
  // the refusal through Closed() and not through a null pointer.
  auto late = hub.Subscribe();
  EXPECT_TRUE(late->Closed());
}

}  // namespace
}  // namespace corvane::console
