#include "console/bridge/browser_mode.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <stop_token>
#include <utility>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/pathutil.hpp"
#include "base/stop_wait.hpp"
#include "common/flags/flags.hpp"
#include "common/json/json.hpp"
#include "common/keys/keys.hpp"
#include "console/bridge/backend.hpp"
#include "console/web/web_assets.hpp"
#include "platform/files/fs.hpp"
#include "platform/files/tempdir.hpp"
#include "platform/net/http_server.hpp"
#include "platform/process/interrupt.hpp"
#include "platform/process/reaper.hpp"
#include "platform/session/browser_open.hpp"

namespace corvane::console {
namespace {

using platform::ServerRequest;
using platform::ServerResponse;

// A stream that fell this far behind loses its oldest messages.
constexpr std::size_t kMaxQueued = 256;
// How often a waiting stream looks whether the server stopped or the peer left.
constexpr auto kStreamPoll = std::chrono::milliseconds(250);
// A comment line this often keeps idle streams alive through proxies and
// lets a stream notice a peer that went away.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// The page works with these and nothing else: its own scripts (modules),
// style sheet and bridge requests. No inline code, no frames, no other hosts.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Compares in time that depends only on the lengths, so a caller learns
// nothing of the token from how fast a wrong guess is refused.
bool SameSecret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

// The first value of a query parameter, decoded; nothing when absent.
std::optional<std::string> QueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

ServerResponse JsonResponse(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.headers.Set("Cache-Control", "no-store");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

ServerResponse JsonError(int status, std::string_view text) {
  return JsonResponse(status, "{\"error\":" + json::Quote(text) + "}");
}

ServerResponse FileResponse(const EmbeddedFile& f) {
  ServerResponse r;
  r.headers.Set("Content-Type", std::string(f.contentType));
  r.headers.Set("Cache-Control", "no-store");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.headers.Set("Content-Security-Policy", kContentSecurityPolicy);
  r.headers.Set("Referrer-Policy", "no-referrer");
  r.headers.Set("X-Frame-Options", "DENY");
  r.body = std::string(f.bytes);
  return r;
}

struct CallRequest {
  std::string name;
  json::Value args;  // an array
};

// {"name": "<Service.Operation>", "args": [...]}; "args" may be left out.
Result<CallRequest> ParseCall(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail("请求体不是 JSON: " + doc.error().Text());
  if (doc->kind != json::Value::Kind::Object) return Fail("请求体须为 JSON 对象");
  CallRequest call;
  call.args.kind = json::Value::Kind::Array;
  bool named = false;
  for (auto& [key, value] : doc->members) {
    if (key == "name") {
      if (value.kind != json::Value::Kind::String) return Fail("\"name\" 须为字符串");
      call.name = value.text;
      named = true;
    } else if (key == "args") {
      if (value.kind != json::Value::Kind::Array) return Fail("\"args\" 须为数组");
      call.args = std::move(value);
    }
  }
  if (!named || call.name.empty()) return Fail("缺少 \"name\"");
  return call;
}

}  // namespace

std::string SseMessage(std::string_view name, std::string_view payload) {
  std::string out = "event: ";
  for (char c : name) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += '\n';
  // A line break inside the payload starts another data line; the reader
  // joins them with "\n" again.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = payload.find_first_of("\r\n", start);
    out += "data: ";
    out.append(payload.substr(start, end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + (payload.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  out += '\n';
  return out;
}

// ---- EventHub ----

void EventHub::Subscription::Push(std::string message) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(std::move(message));
    if (queue_.size() > kMaxQueued) queue_.pop_front();
  }
  cv_.notify_one();
}

void EventHub::Subscription::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventHub::Subscription::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<std::string> EventHub::Subscription::Next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [this] { return closed_ || !queue_.empty(); });
  if (closed_ || queue_.empty()) return std::nullopt;
  std::string message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void EventHub::Emit(const std::string& name, const std::string& payloadJson) {
  const std::string message = SseMessage(name, payloadJson);
  std::vector<std::shared_ptr<Subscription>> live;
  {
    std::lock_guard lock(mu_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      if (auto s = it->lock()) {
        live.push_back(std::move(s));
        ++it;
      } else {
        it = subscribers_.erase(it);
      }
    }
  }
  for (const auto& s : live) s->Push(message);
}

std::shared_ptr<EventHub::Subscription> EventHub::Subscribe() {
  auto s = std::make_shared<Subscription>();
  std::lock_guard lock(mu_);
  if (closed_) {
    s->Close();
  } else {
    subscribers_.push_back(s);
  }
  return s;
}

void EventHub::Close() {
  std::vector<std::weak_ptr<Subscription>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(subscribers_);
  }
  for (const auto& w : all) {
    if (auto s = w.lock()) s->Close();
  }
}

// ---- BrowserServer ----

struct BrowserServer::Impl {
  Bridge& bridge;
  EventHub& hub;
  std::string token;
  std::uint16_t port = 0;
  platform::Router router;
  std::unique_ptr<platform::HttpServer> server;  // last: stopped before the rest goes

  Impl(Bridge& b, EventHub& h, std::string t) : bridge(b), hub(h), token(std::move(t)) {}

  void Routes();
  ServerResponse Serve(const ServerRequest& r) const;
  bool FromOwnPage(const ServerRequest& r) const;
  ServerResponse Call(const ServerRequest& r) const;
  ServerResponse Events(const ServerRequest& r) const;
};

bool BrowserServer::Impl::FromOwnPage(const ServerRequest& r) const {
  const std::string* host = r.headers.Get("Host");
  if (host == nullptr) return false;
  const std::string suffix = ":" + std::to_string(port);
  const std::string h = LowerAscii(*host);
  if (h != "127.0.0.1" + suffix && h != "localhost" + suffix) return false;
  const std::string* origin = r.headers.Get("Origin");
  return origin == nullptr || LowerAscii(*origin) == "http://" + h;
}

ServerResponse BrowserServer::Impl::Serve(const ServerRequest& r) const {
  if (!FromOwnPage(r)) return platform::TextResponse(403, "forbidden\n");
  return router.Dispatch(r);
}

ServerResponse BrowserServer::Impl::Call(const ServerRequest& r) const {
  const std::string* given = r.headers.Get("X-Bridge-Token");
  if (given == nullptr || !SameSecret(*given, token)) return JsonError(401, "令牌缺失或无效");
  auto call = ParseCall(r.body);
  if (!call) return JsonError(400, call.error().Text());
  auto result = bridge.Call(call->name, call->args);
  if (!result) return JsonError(bridge.Has(call->name) ? 422 : 404, result.error().Text());
  return JsonResponse(200, "{\"result\":" + *result + "}");
}

ServerResponse BrowserServer::Impl::Events(const ServerRequest& r) const {
  auto given = QueryParam(r.query, "token");
  if (!given || !SameSecret(*given, token)) return JsonError(401, "令牌缺失或无效");
  ServerResponse res;
  res.headers.Set("Content-Type", "text/event-stream; charset=utf-8");
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  // Subscribed before the answer goes out: nothing emitted after the page
  // sees the stream open is missed.
  res.stream = [sub = hub.Subscribe()](platform::StreamWriter& w) {
    if (!w.Write(": open\n\n")) return;
    auto idleSince = std::chrono::steady_clock::now();
    while (w.Open() && !sub->Closed()) {
      if (auto message = sub->Next(kStreamPoll)) {
        if (!w.Write(*message)) return;
        idleSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - idleSince >= kKeepAlive) {
        if (!w.Write(": keep-alive\n\n")) return;
        idleSince = std::chrono::steady_clock::now();
      }
    }
  };
  return res;
}

void BrowserServer::Impl::Routes() {
  for (std::string_view path : kPagePaths) {
    const EmbeddedFile* f = PageFile(path);
    router.Handle("GET", std::string(path), [f](const ServerRequest&) { return FileResponse(*f); });
  }
  router.Handle("GET", std::string(kBridgeModulePath),
                [](const ServerRequest&) { return FileResponse(BrowserBridgeModule()); });
  router.Handle("POST", "/bridge/call", [this](const ServerRequest& r) { return Call(r); });
  router.Handle("GET", "/bridge/events", [this](const ServerRequest& r) { return Events(r); });
}

Result<std::unique_ptr<BrowserServer>> BrowserServer::Start(Bridge& bridge, EventHub& hub,
                                                            BrowserServerOptions options) {
  if (options.token.empty()) return Fail("browser mode needs a token");
  auto impl = std::make_unique<Impl>(bridge, hub, std::move(options.token));
  impl->Routes();
  Impl* self = impl.get();
  platform::ServerOptions so;
  so.host = "127.0.0.1";
  so.port = options.port;
  auto server =
      platform::HttpServer::Start(so, [self](const ServerRequest& r) { return self->Serve(r); });
  if (!server) return Fail(server.error());
  impl->port = (*server)->Port();
  impl->server = std::move(*server);
  return std::unique_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
}

BrowserServer::BrowserServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserServer::~BrowserServer() { impl_->server.reset(); }

std::uint16_t BrowserServer::Port() const { return impl_->port; }

std::string BrowserServer::PageUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

void BrowserServer::Stop() { impl_->server->Stop(); }

// ---- The program ----

namespace {

struct BrowserArgs {
  std::uint16_t port = 0;
  bool open = true;
};

// "127.0.0.1:PORT" with PORT 0..65535.
std::optional<std::uint16_t> ParseListen(const std::string& text) {
  const std::string prefix = "127.0.0.1:";
  if (text.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string digits = text.substr(prefix.size());
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

void PrintErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The arguments, or the exit code when the program is to end at once.
std::optional<BrowserArgs> ParseArgs(const std::vector<std::string>& args, int& exitCode) {
  bool browser = false;
  bool noOpen = false;
  std::string listen = "127.0.0.1:0";
  flags::FlagSet fs("console");
  fs.Bool("browser", &browser, "在默认浏览器中打开控制台页面(浏览器模式)");
  fs.String("listen", &listen, "浏览器模式的监听地址,须为 127.0.0.1:PORT");
  fs.Bool("no-open", &noOpen, "不自动打开浏览器,只打印页面地址");
  auto parsed = fs.Parse(args);
  if (parsed.outcome == flags::FlagSet::Outcome::Help) {
    PrintErr(fs.Usage());
    exitCode = 0;
    return std::nullopt;
  }
  std::string error = parsed.error;
  if (error.empty() && !parsed.rest.empty()) error = "unexpected argument: " + parsed.rest[0];
  auto port = ParseListen(listen);
  if (error.empty() && !port) {
    error = "invalid value \"" + listen + "\" for flag -listen: must be 127.0.0.1:PORT";
  }
  if (!error.empty()) {
    PrintErr(error + "\n" + fs.Usage());
    exitCode = 2;
    return std::nullopt;
  }
  return BrowserArgs{*port, !noOpen};
}

// A page of the user's own, in a folder only the user can enter, that sends
// the browser on to the address. The browser is told this file's path, so
// the token never stands on a command line, which every local process can
// read. The folder goes when the console ends.
class LaunchPage {
 public:
  static Result<LaunchPage> Write(const std::string& url) {
    Result<std::string> dir = platform::MakePrivateTempDir("corvane-open-");
    if (!dir) return std::unexpected(dir.error());
    LaunchPage page(*dir);
    const std::string html =
        "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Corvane</title>\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=" +
        url +
        "\">\n"
        "<script>location.replace(\"" +
        url + "\")</script>\n";
    if (Status wrote = platform::WriteFile(page.Path(), html); !wrote) {
      return std::unexpected(wrote.error());
    }
    return page;
  }
  LaunchPage(LaunchPage&& other) noexcept : dir_(std::exchange(other.dir_, "")) {}
  LaunchPage& operator=(LaunchPage&&) = delete;
  ~LaunchPage() {
    if (!dir_.empty()) platform::RemoveAllQuiet(dir_);
  }
  std::string Path() const { return pathutil::Join(dir_, "open.html"); }

 private:
  explicit LaunchPage(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// Opens the page in the browser through a launch page; failures are logged,
// not fatal: the user can open the printed address by hand.
std::optional<LaunchPage> OpenPage(const std::string& url, platform::Reaper& reaper) {
  Result<LaunchPage> page = LaunchPage::Write(url);
  if (!page) {
    log::Line("打开浏览器失败: " + page.error().Text());
    return std::nullopt;
  }
  auto opened = platform::OpenInBrowser(page->Path());
  if (!opened) {
    log::Line("打开浏览器失败: " + opened.error().Text());
  } else if (opened->opener) {
    reaper.Adopt(std::move(*opened->opener));
  }
  return std::move(*page);
}

// No time limit: sleeps an hour at a time until stopped.
void WaitForInterrupt(std::stop_token stop) {
  while (SleepFor(stop, std::chrono::hours(1))) {
  }
}

}  // namespace

int RunBrowserMode(const std::vector<std::string>& args) {
  int exitCode = 0;
  auto parsed = ParseArgs(args, exitCode);
  if (!parsed) return exitCode;

  std::stop_source stop;
  platform::InterruptWatch interrupts(stop);

  auto hub = std::make_shared<EventHub>();
  Backend backend(hub);
  BrowserServerOptions options;
  options.port = parsed->port;
  options.token = keys::NewIPCToken();
  auto server = BrowserServer::Start(backend.bridge(), *hub, std::move(options));
  if (!server) {
    log::Line(server.error().Text());
    return 1;
  }

  const std::string url = (*server)->PageUrl();
  std::fwrite(url.data(), 1, url.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);

  // The opener may run as long as the browser it started; its end is
  // collected whenever it comes.
  platform::Reaper reaper;
  const std::optional<LaunchPage> launch =
      parsed->open ? OpenPage(url, reaper) : std::optional<LaunchPage>();

  WaitForInterrupt(stop.get_token());

  // Streams end, no new request is taken, then the services shut down while
  // requests still in progress finish; the server waits for them.
  hub->Close();
  (*server)->Stop();
  backend.Shutdown();
  server->reset();
  return 0;
}

}  // namespace corvane::console
