/*
 * Tests the HTTP client and server against each other over real loopback connections, together
 * with the address, redirect and request parsing around them. Many tests start a server, send it
 * requests through a client or a raw socket, and check what came back and often how long it took.
 * Handlers run on the server's threads, so tests steer them through gates and promises; these are
 * declared before the server, whose destructor waits for handlers that may still use them. The
 * last part runs one table of byte sequences through the socket-free parser and through a live
 * server, and expects both to agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/http_client.hpp"
#include "platform/net/http_redirect.hpp"
#include "platform/net/http_server.hpp"
#include "platform/session/env.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- a plain TCP socket, for peers that must misbehave or be watched -------

#ifdef _WIN32
using RawHandle = SOCKET;
constexpr RawHandle kNoSocket = INVALID_SOCKET;
void CloseRaw(RawHandle s) { closesocket(s); }
void SetReceiveTimeout(RawHandle s, std::chrono::milliseconds t) {
  // Winsock takes this time-out as a DWORD of milliseconds, while the POSIX version further down
  // has to fill a timeval.
  DWORD ms = static_cast<DWORD>(t.count());
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
constexpr int kSendFlags = 0;
void UseWinsock() {
  // The static is initialised once, even with several threads arriving together. Winsock must be
  // started before the first socket call, so Connect and Listen both begin here.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)started;
}
#else
using RawHandle = int;
constexpr RawHandle kNoSocket = -1;
void CloseRaw(RawHandle s) { close(s); }
void SetReceiveTimeout(RawHandle s, std::chrono::milliseconds t) {
  timeval tv{};
  // Seconds and the rest are split because tv_usec must stay below one million: 1500 ms becomes 1
  // s and 500000 us.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is an error, not a signal
void UseWinsock() {}
#endif

// Owns one socket; destruction closes it.
class RawSocket {
 public:
  // Takes ownership of the handle; without an argument the object is empty, which is how Connect
  // and Accept report failure.
  explicit RawSocket(RawHandle h = kNoSocket) : h_(h) {}
  // The source is emptied so that its destructor does not close the handle that now belongs to
  // this object.
  RawSocket(RawSocket&& o) noexcept : h_(o.h_) { o.h_ = kNoSocket; }
  RawSocket& operator=(RawSocket&& o) noexcept {
    // The swap hands the old handle to `o`, whose destructor then closes it, so nothing leaks and
    // assigning to itself changes nothing.
    std::swap(h_, o.h_);
    return *this;
  }
  ~RawSocket() {
    if (h_ != kNoSocket) CloseRaw(h_);
  }

  static RawSocket Connect(int port) {
    UseWinsock();
    RawSocket s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Loopback(port);
    // On failure `s` closes its own handle on the way out and the caller gets an empty object.
    // Tests use that to see that a server no longer listens.
    if (connect(s.h_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return RawSocket();
    // Bounds each later receive, so a server that neither answers nor closes makes a test fail
    // instead of hang.
    SetReceiveTimeout(s.h_, 3s);
    return s;
  }
  static RawSocket Listen() {
    UseWinsock();
    RawSocket s(socket(AF_INET, SOCK_STREAM, 0));
    // Port 0 lets the system pick a free port, which Port() reads back afterwards; no fixed number
    // can collide with another program.
    sockaddr_in a = Loopback(0);
    bind(s.h_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s.h_, 4);
    return s;
  }
  int Port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    // Asks the system for the bound address, since the port was not known when Listen asked for
    // it. It comes in network byte order, hence ntohs.
    getsockname(h_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  // Waits at most `wait` for a connection.
  RawSocket Accept(std::chrono::milliseconds wait) const {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(h_, &set);
    timeval tv{};
    tv.tv_sec = static_cast<long>(wait.count() / 1000);
    tv.tv_usec = static_cast<long>((wait.count() % 1000) * 1000);
    // The first argument is the highest descriptor plus one. A time-out gives 0 and an error a
    // negative value; both end in an empty socket.
    if (select(static_cast<int>(h_ + 1), &set, nullptr, nullptr, &tv) != 1) return RawSocket();
    RawSocket s(accept(h_, nullptr, nullptr));
    SetReceiveTimeout(s.h_, 3s);
    return s;
  }
  bool Valid() const { return h_ != kNoSocket; }
  void Send(std::string_view data) const {
    // The result is dropped on purpose: several tests write to a connection that the server may
    // have closed already, and they look for that closing by other means.
    send(h_, data.data(), static_cast<int>(data.size()), kSendFlags);
  }
  // Sends the end of the stream; reading goes on.
  void EndSending() const {
#ifdef _WIN32
    shutdown(h_, SD_SEND);
#else
    shutdown(h_, SHUT_WR);
#endif
  }
  // Everything until the peer closes (or the receive time-out).
  std::string ReadToEnd() const { return ReadUntil(std::string_view()); }
  // Reads until `marker` has arrived (an empty one never does); whatever came
  // is returned either way.
  std::string ReadUntil(std::string_view marker) const {
    std::string got;
    char buf[1024];
    // The search covers all bytes received so far, so a marker split over two reads is still
    // found. The result may run on past the marker.
    while (marker.empty() || got.find(marker) == std::string::npos) {
      int n = static_cast<int>(recv(h_, buf, sizeof buf, 0));
      // Zero is the end of the stream, a negative value an error or the receive time-out. Each
      // ends the reading, and callers check the text they got.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // True when the peer has closed (end of stream or reset) by now; waits for
  // nothing and consumes nothing.
  bool PeerClosedYet() const {
    // Peeking sees the oldest unread byte first: while data is waiting the result is false, even
    // if the peer has closed behind that data.
    char c;
#ifdef _WIN32
    // Winsock has no per-call flag for not waiting, so the socket is made non-blocking for this
    // one call and then set back for the blocking reads elsewhere.
    u_long on = 1, off = 0;
    ioctlsocket(h_, FIONBIO, &on);
    int n = recv(h_, &c, 1, MSG_PEEK);
    // The error code is read before the next socket call, which could replace it.
    const bool wouldBlock = n < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
    ioctlsocket(h_, FIONBIO, &off);
#else
    auto n = recv(h_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool wouldBlock = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#endif
    // Nothing to read yet is the one error that means the connection is still up; any other one,
    // such as a reset, counts as closed.
    return n == 0 || (n < 0 && !wouldBlock);
  }
  // True when the peer closed (end of stream or reset) before the receive
  // time-out; the data before that is thrown away.
  bool ClosedByPeer() const {
    char buf[1024];
    for (;;) {
      int n = static_cast<int>(recv(h_, buf, sizeof buf, 0));
      if (n == 0) return true;
      // A receive time-out also arrives here as an error, but with a code other than those below,
      // so it yields false: the peer was still connected.
      if (n < 0) {
#ifdef _WIN32
        int e = WSAGetLastError();
        return e == WSAECONNRESET || e == WSAECONNABORTED;
#else
        return errno == ECONNRESET;
#endif
      }
    }
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // Owned by this object; kNoSocket when there is none.
  RawHandle h_;
};

// Answers one connection with fixed bytes, after reading its request head.
class CannedServer {
 public:
  // Members are initialised in the order they are declared, so the socket is already listening
  // when the thread starts, and a client may connect as soon as the constructor returns.
  explicit CannedServer(std::string answer)
      : listener_(RawSocket::Listen()), thread_([this, answer = std::move(answer)] {
          // The limit lets the thread end, and with it the destructor's join, even if no client
          // ever connects.
          RawSocket peer = listener_.Accept(5s);
          if (!peer.Valid()) return;
          // The request is read before answering because closing a socket with unread input can
          // reset the connection and lose the answer on its way.
          peer.ReadUntil("\r\n\r\n");
          peer.Send(answer);
        }) {}
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/"; }

 private:
  RawSocket listener_;
  // Declared after listener_ so that it is destroyed first: the join finishes before the socket
  // the thread accepts on is closed.
  std::jthread thread_;
};

// --- helpers ----------------------------------------------------------------

std::unique_ptr<HttpServer> MustStart(Handler handler, ServerOptions options = {}) {
  auto server = HttpServer::Start(std::move(options), std::move(handler));
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // here and null returned; the caller's ASSERT_TRUE then ends the test.
  if (!server) ADD_FAILURE() << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

std::string Url(const HttpServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
}

HttpClient Client(std::chrono::milliseconds timeout = 5s, std::size_t maxBody = 1 << 20) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.maxBody = maxBody;
  // Keeps proxy settings in the environment of the machine running the tests from affecting them.
  // LoopbackIsNeverProxied builds its own options to cover that side.
  o.useProxy = false;
  return HttpClient(o);
}

HttpRequest Request(std::string method, std::string url,
                    std::optional<std::string> body = std::nullopt) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// The fallback "-" keeps a missing header apart from one that is present but empty, which matters
// where a handler echoes headers into its body.
std::string HeaderOr(const HttpHeaders& h, std::string_view name, std::string fallback = "-") {
  const std::string* v = h.Get(name);
  return v ? *v : fallback;
}

// A one-shot signal a test gives a blocked handler.
struct Gate {
  // A promise can be fulfilled once and throws on a second attempt, so a Gate may be opened only
  // once; a handler that opens one must reach that line for a single request.
  std::promise<void> open;
  // A shared future can be waited on repeatedly and by several threads, as the trickling handler
  // does. It is declared after `open` because it is made from it.
  std::shared_future<void> opened = open.get_future().share();
  void Open() { open.set_value(); }
  bool Wait(std::chrono::milliseconds t) const {
    return opened.wait_for(t) == std::future_status::ready;
  }
};

// --- the client -------------------------------------------------------------

TEST(HttpClient, StatusTextAndHeadersOfAnswers) {
  auto server = MustStart([](const ServerRequest& r) {
    // The path carries the wanted status: "/404" loses its slash and becomes 404.
    ServerResponse res = TextResponse(std::stoi(r.path.substr(1)), "body of " + r.path);
    res.headers.Set("X-Reply", "yes");
    return res;
  });
  ASSERT_TRUE(server);
  struct Case {
    int status;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {401, "401 Unauthorized"},
               {404, "404 Not Found"},
               {500, "500 Internal Server Error"}};
  for (const auto& c : cases) {
    auto r = Client().Send(Request("GET", Url(*server, "/" + std::to_string(c.status))));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->statusText, c.text);
    EXPECT_EQ(r->body, "body of /" + std::to_string(c.status));
    // The header was set as X-Reply and is looked up in lower case, so the spelling must not
    // matter.
    EXPECT_EQ(HeaderOr(r->headers, "x-reply"), "yes");
    EXPECT_FALSE(r->truncated);
  }
}

// An empty phrase after 401 is filled in as "Unauthorized", while a phrase that was sent wins: 500
// stays "Server Is Sad", and 299, for which ReasonPhrase has nothing, keeps "Custom Thing".
TEST(HttpClient, StatusTextKeepsTheServersPhraseOrSuppliesTheUsualOne) {
  struct Case {
    const char* statusLine;
    int status;
    const char* text;
  } cases[] = {
      {"HTTP/1.1 401 \r\n", 401, "401 Unauthorized"},
      {"HTTP/1.1 299 Custom Thing\r\n", 299, "299 Custom Thing"},
      {"HTTP/1.1 500 Server Is Sad\r\n", 500, "500 Server Is Sad"},
  };
  for (const auto& c : cases) {
    // A fresh peer for each case, because a CannedServer answers a single connection.
    CannedServer peer(std::string(c.statusLine) +
                      "Content-Length: 2\r\nConnection: close\r\n\r\nhi");
    auto r = Client().Send(Request("GET", peer.Url()));
    ASSERT_TRUE(r) << c.statusLine << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->statusText, c.text);
    EXPECT_EQ(r->body, "hi");
  }
}

// Codes without a phrase, below, between and above the known ones, must give an empty string and
// not null: EXPECT_STREQ tells the two apart.
TEST(HttpClient, ReasonPhrasesFromTheTable) {
  struct Case {
    int status;
    const char* phrase;
  } cases[] = {{100, "Continue"},
               {200, "OK"},
               {418, "I'm a teapot"},
               {511, "Network Authentication Required"},
               {99, ""},
               {299, ""},
               {512, ""}};
  for (const auto& c : cases) EXPECT_STREQ(ReasonPhrase(c.status), c.phrase) << c.status;
}

TEST(HttpClient, RequestCarriesExactlyItsHeadersAndBody) {
  auto server = MustStart([](const ServerRequest& r) {
    // The echo lists method, type, length, Expect, key and body, with "-" for a header that did
    // not arrive. A header added by the client on its own would show up in its column.
    return TextResponse(200, r.method + "|" + HeaderOr(r.headers, "Content-Type") + "|" +
                                 HeaderOr(r.headers, "Content-Length") + "|" +
                                 HeaderOr(r.headers, "Expect") + "|" +
                                 HeaderOr(r.headers, "X-Machine-Key") + "|" + r.body);
  });
  ASSERT_TRUE(server);
  // A larger body, to check that size does not make the client ask for 100 Continue: the Expect
  // column stays "-" for it as well.
  const std::string big(3000, 'b');
  // Without a body, POST and PUT announce a length of 0, while GET and DELETE send no length at
  // all. With one, the length is that of the bytes: {"a":1} gives 7. No Content-Type is made up
  // for "raw".
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* contentType;  // nullptr: none set
    std::string want;
  } cases[] = {
      {"GET", std::nullopt, nullptr, "GET|-|-|-|mk|"},
      {"POST", std::nullopt, nullptr, "POST|-|0|-|mk|"},
      {"PUT", std::nullopt, nullptr, "PUT|-|0|-|mk|"},
      {"DELETE", std::nullopt, nullptr, "DELETE|-|-|-|mk|"},
      {"POST", std::string(R"({"a":1})"), "application/json",
       R"(POST|application/json|7|-|mk|{"a":1})"},
      {"PATCH", std::string("raw"), nullptr, "PATCH|-|3|-|mk|raw"},
      {"POST", big, "application/json", "POST|application/json|3000|-|mk|" + big},
  };
  for (const auto& c : cases) {
    HttpRequest req = Request(c.method, Url(*server, "/echo"), c.body);
    req.headers.Add("X-Machine-Key", "mk");
    if (c.contentType) req.headers.Add("Content-Type", c.contentType);
    auto r = Client().Send(req);
    ASSERT_TRUE(r) << c.method << ": " << r.error().Text();
    EXPECT_EQ(r->body, c.want) << c.method;
  }
}

TEST(HttpClient, BodyIsCutAtTheCapWithoutError) {
  auto server = MustStart([](const ServerRequest& r) {
    std::string body;
    // The letters repeat every 26 bytes, so the first 30 are the alphabet followed by "abcd"; a
    // cut at the wrong end would show.
    for (int i = 0, n = std::stoi(r.path.substr(1)); i < n; ++i) body += char('a' + i % 26);
    return TextResponse(200, body);
  });
  ASSERT_TRUE(server);
  // A body of exactly the cap is whole and not marked; one byte more, 1001, gives 1000 bytes and
  // truncated set. The call succeeds either way.
  struct Case {
    int size;
    size_t want;
    bool truncated;
  } cases[] = {{999, 999, false}, {1000, 1000, false}, {1001, 1000, true}, {300000, 1000, true}};
  // The cap of the client, or of the request over the client's.
  for (bool perRequest : {false, true}) {
    for (const auto& c : cases) {
      HttpRequest req = Request("GET", Url(*server, "/" + std::to_string(c.size)));
      if (perRequest) req.maxBody = 1000;
      // In the second round the client allows 1 MiB, so only the 1000 set on the request can have
      // cut the body.
      auto r = Client(5s, perRequest ? 1 << 20 : 1000).Send(req);
      ASSERT_TRUE(r) << c.size << ": " << r.error().Text();
      EXPECT_EQ(r->status, 200);
      ASSERT_EQ(r->body.size(), c.want) << c.size;
      EXPECT_EQ(r->body.substr(0, 30), "abcdefghijklmnopqrstuvwxyzabcd");
      EXPECT_EQ(r->truncated, c.truncated) << c.size;
    }
  }
}

TEST(HttpClient, ReadingStopsAtTheCapOfAnEndlessAnswer) {
  std::promise<void> writerDone;
  auto server = MustStart([&](const ServerRequest&) {
    ServerResponse res;
    res.stream = [&](StreamWriter& w) {
      const std::string chunk(4096, 'x');
      // The loop ends when a write fails or after 5 s, so the server's destructor cannot wait
      // forever for this handler.
      for (auto end = Clock::now() + 5s; Clock::now() < end && w.Write(chunk);) {
        std::this_thread::sleep_for(5ms);
      }
      writerDone.set_value();
    };
    return res;
  });
  ASSERT_TRUE(server);
  auto start = Clock::now();
  auto r = Client(5s, 10000).Send(Request("GET", Url(*server, "/endless")));
  ASSERT_TRUE(r) << r.error().Text();
  // Well under both the client's time-out and the length of the stream, so the call must have
  // ended because of the cap: three chunks of 4096 bytes already exceed 10000.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(r->body, std::string(10000, 'x'));
  EXPECT_TRUE(r->truncated);
  // The client hung up, so the server's writes start failing.
  EXPECT_EQ(writerDone.get_future().wait_for(3s), std::future_status::ready);
}

TEST(HttpClient, OverallTimeOutCoversWaitingAndReading) {
  Gate release;
  auto server = MustStart([&](const ServerRequest& r) {
    if (r.path == "/silent") {
      release.Wait(5s);
      return TextResponse(200, "late");
    }
    ServerResponse res;  // answers at once, then trickles its body
    res.stream = [&](StreamWriter& w) {
      // The wait both paces the trickle, one byte each 50 ms, and ends it when the test opens the
      // gate; a failed write ends it too.
      while (!release.Wait(50ms) && w.Write("x")) {
      }
    };
    return res;
  });
  ASSERT_TRUE(server);
  // The second path shows that the limit covers the whole call: bytes keep arriving every 50 ms,
  // so a limit on each read alone would never strike.
  for (const char* path : {"/silent", "/trickle"}) {
    auto start = Clock::now();
    auto r = Client(300ms).Send(Request("GET", Url(*server, path)));
    auto took = Clock::now() - start;
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().Is(ErrorKind::Timeout)) << path << ": " << r.error().Text();
    // The lower bound sits a little below the 300 ms limit to leave room for timer inaccuracy, and
    // still rules out an early failure.
    EXPECT_GE(took, 250ms) << path;
    EXPECT_LT(took, 2s) << path;
  }
  // Lets the silent handler go at once; otherwise the server's destructor would sit out the rest
  // of its 5 s wait.
  release.Open();
}

TEST(HttpClient, AStopRequestEndsTheCallAtOnce) {
  Gate release, entered;
  auto server = MustStart([&](const ServerRequest& r) {
    if (r.path == "/silent") {
      entered.Open();
      release.Wait(10s);
    }
    return TextResponse(200, "late");
  });
  ASSERT_TRUE(server);
  std::stop_source quit;
  HttpClientOptions o;
  // Far longer than the waits below, so an early end can only come from the stop token.
  o.timeout = 10s;
  o.useProxy = false;
  o.stop = quit.get_token();
  const HttpClient client(o);

  // A call blocked on an unanswering server ends when the stop comes.
  auto call = std::async(std::launch::async,
                         [&] { return client.Send(Request("GET", Url(*server, "/silent"))); });
  // The handler has the request now, so the stop is sure to meet a call that is waiting for its
  // answer and not one still connecting.
  ASSERT_TRUE(entered.Wait(5s));
  const auto stopped = Clock::now();
  quit.request_stop();
  ASSERT_EQ(call.wait_for(2s), std::future_status::ready) << "the call outlived the stop";
  auto r = call.get();
  EXPECT_LT(Clock::now() - stopped, 1s);
  ASSERT_FALSE(r);
  // Callers can tell a stop from a time-out by the kind of the error.
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled)) << r.error().Text();

  // Later calls with the same token fail before they reach the server.
  auto later = client.Send(Request("GET", Url(*server, "/fast")));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrorKind::Cancelled)) << later.error().Text();
  release.Open();
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  auto server = MustStart([](const ServerRequest&) { return TextResponse(200, "x"); });
  ASSERT_TRUE(server);
  const std::string url = Url(*server, "/");
  // Destroying the server leaves a port that was free a moment ago and has no listener, which is
  // the simplest way to get a refusal.
  server.reset();
  auto r = Client().Send(Request("GET", url));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrorKind::Timeout));
  // The error text names the request first, with the method written "Get", and then the cause.
  EXPECT_NE(r.error().Text().find("Get \"" + url + "\": "), std::string::npos) << r.error().Text();
}

TEST(HttpClient, LoopbackIsNeverProxied) {
  // A proxy that refuses everything; going through it would fail.
  auto dead = MustStart([](const ServerRequest&) { return TextResponse(200, "x"); });
  ASSERT_TRUE(dead);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead->Port());
  dead.reset();
  // Echoing the target also shows the form of the request line: a request meant for a proxy
  // carries the full URL there, a direct one just "/p?q=1".
  auto server = MustStart([](const ServerRequest& r) { return TextResponse(200, r.target); });
  ASSERT_TRUE(server);

  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* v : vars) {
    saved.emplace_back(v, GetEnv(v));
    SetEnv(v, proxy);
  }
  // With useProxy set, the variables now lead to a port nobody listens on, so an answer proves
  // that the client went straight to the loopback host.
  for (bool useProxy : {false, true}) {
    HttpClientOptions o;
    o.timeout = 3s;
    o.useProxy = useProxy;
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      auto r = HttpClient(o).Send(
          Request("GET", "http://" + host + ":" + std::to_string(server->Port()) + "/p?q=1"));
      ASSERT_TRUE(r) << useProxy << " " << host << ": " << r.error().Text();
      EXPECT_EQ(r->body, "/p?q=1");
    }
  }
  for (const auto& [name, value] : saved) {
    if (value) {
      SetEnv(name, *value);
    } else {
      UnsetEnv(name);
    }
  }
}

TEST(HttpClient, RedirectsAreFollowedAsABrowserDoes) {
  // Filled in once the server runs, since its port is unknown before, but ahead of the first
  // request. The handler holds a reference and so sees the final value.
  std::string finalUrl;
  auto server = MustStart([&finalUrl](const ServerRequest& r) {
    if (r.path == "/final") return TextResponse(200, r.method + " " + r.body);
    if (r.path == "/loop") {
      ServerResponse res = TextResponse(302, "");
      res.headers.Set("Location", "/loop");
      return res;
    }
    // "/r302" without its first two characters is the status to answer with. Only 301 points to a
    // full URL; the others send a bare path to be resolved.
    ServerResponse res = TextResponse(std::stoi(r.path.substr(2)), "");
    res.headers.Set("Location", r.path == "/r301" ? finalUrl : "/final");
    return res;
  });
  ASSERT_TRUE(server);
  finalUrl = Url(*server, "/final");
  // A POST answered with 302 or 303 is repeated as a GET without its body, so "/final" echoes "GET
  // ". The statuses 307 and 308 keep both method and body.
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    const char* want;
  } cases[] = {
      {"GET", "/r302", std::nullopt, "GET "},        {"GET", "/r301", std::nullopt, "GET "},
      {"POST", "/r303", std::string("b"), "GET "},   {"POST", "/r302", std::string("b"), "GET "},
      {"POST", "/r307", std::string("b"), "POST b"}, {"PUT", "/r308", std::string("b"), "PUT b"},
  };
  for (const auto& c : cases) {
    auto r = Client().Send(Request(c.method, Url(*server, c.path), c.body));
    ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
    EXPECT_EQ(r->status, 200) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.want) << c.method << " " << c.path;
  }
  HttpClientOptions o;
  o.useProxy = false;
  // The loop redirects to itself forever, so only this limit ends the call, and the error has to
  // name it.
  o.maxRedirects = 3;
  auto looped = HttpClient(o).Send(Request("GET", Url(*server, "/loop")));
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().Text().find("stopped after 3 redirects"), std::string::npos)
      << looped.error().Text();
}

TEST(HttpClient, AddressesTakenApart) {
  // The authority leaves out a port that is the scheme's default: 80 vanishes for http but stays
  // as "h:80" for https. An IPv6 host loses its brackets in `host` and keeps them in `authority`.
  // User info stays percent-encoded, a fragment is dropped and a missing path becomes "/".
  struct Case {
    const char* url;
    bool tls;
    const char* userInfo;
    const char* host;
    int port;
    const char* authority;
    const char* target;
  } cases[] = {
      {"https://[::1]:8443/a?b#frag", true, "", "::1", 8443, "[::1]:8443", "/a?b"},
      {"http://Host", false, "", "Host", 80, "Host", "/"},
      {"HTTP://u:p%40@h:80?q=1", false, "u:p%40", "h", 80, "h", "/?q=1"},
      {"https://h:80/x", true, "", "h", 80, "h:80", "/x"},
  };
  for (const Case& c : cases) {
    Result<HttpAddress> a = ParseHttpAddress(c.url);
    ASSERT_TRUE(a) << c.url << ": " << a.error().Text();
    EXPECT_EQ(a->tls, c.tls) << c.url;
    EXPECT_EQ(a->userInfo, c.userInfo) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->authority, c.authority) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
  }
  // A proxy setting without a scheme, and its own default port.
  Result<HttpAddress> proxy = ParseHttpAddress("proxy.lan", "http", 1080);
  ASSERT_TRUE(proxy) << proxy.error().Text();
  // The fallback port passed in replaces http's usual 80, and since it is not that default the
  // authority spells it out.
  EXPECT_EQ(proxy->port, 1080);
  EXPECT_EQ(proxy->authority, "proxy.lan:1080");

  // Refused are a foreign or missing scheme, an empty host, ports outside 1 to 65535 or not
  // numeric, an unclosed bracket and a blank. The last one matters most: a line break would
  // otherwise let a URL add header lines to the request.
  for (const char* bad :
       {"ftp://h/", "h/x", "http://", "http://u@:80/", "http://h:0/", "http://h:65536/",
        "http://h:x/", "http://[::1/", "http://a b/", "http://h/\r\nX: 1"}) {
    EXPECT_FALSE(ParseHttpAddress(bad)) << bad;
  }
}

TEST(HttpClient, RedirectTargets) {
  // Relative locations start from the directory of the base path: "../c/" against "/a/b" climbs
  // from "/a/" to "/" and gives "/c/". Surplus ".." steps stop at the root. A bare query keeps the
  // path, and a bare fragment keeps path and query.
  struct Case {
    const char* base;
    const char* location;
    const char* want;
  } cases[] = {
      {"http://h:1/a/b?x=1", "https://o:2/p?q#f", "https://o:2/p?q"},
      {"http://h:1/a/b?x=1", "//o/p", "http://o/p"},
      {"http://h:1/a/b?x=1", "/c/./d/../e", "http://h:1/c/e"},
      {"http://h:1/a/b?x=1", "c?y=2", "http://h:1/a/c?y=2"},
      {"http://h:1/a/b?x=1", "../c/", "http://h:1/c/"},
      {"http://h:1/a/b?x=1", "?y=2", "http://h:1/a/b?y=2"},
      {"http://h:1/a/b?x=1", "#top", "http://h:1/a/b?x=1"},
      {"http://h:1", "c", "http://h:1/c"},
      {"http://h:1/a/b", "../../../c", "http://h:1/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveLocation(c.base, c.location), c.want) << c.base << " + " << c.location;
  }

  HttpRequest post = Request("POST", "http://api.example:8080/x", std::string("{}"));
  post.headers.Add("Content-Type", "application/json");
  post.headers.Add("Authorization", "Bearer t");
  post.headers.Add("X-Machine-Key", "mk");
  post.headers.Add("X-IPC-Token", "it");
  post.headers.Add("User-Agent", "corvane/0.6.0");
  // Expected result of following one redirect from `post`. `body` also stands for Content-Type,
  // and `credentials` for the three secret headers, which are kept or dropped together.
  struct Hop {
    int status;
    const char* url;
    const char* method;
    bool body;
    bool credentials;
  } hops[] = {
      {303, "http://api.example:8080/y", "GET", false, true},
      {307, "http://API.example:8080/y", "POST", true, true},
      // Another port or scheme is another origin, as another host is.
      {302, "http://api.example:9/y", "GET", false, false},
      {303, "https://api.example:8080/y", "GET", false, false},
      {301, "http://other.example/y", "GET", false, false},
  };
  // A 303 drops the body but, staying on the origin, keeps the credentials. "API.example" counts
  // as the same host, so letter case must not matter in the comparison.
  for (const auto& h : hops) {
    Result<HttpRequest> next = RedirectRequest(post, h.status, h.url);
    ASSERT_TRUE(next) << h.status << " " << h.url << ": " << next.error().Text();
    EXPECT_EQ(next->url, h.url);
    EXPECT_EQ(next->method, h.method) << h.status;
    EXPECT_EQ(next->body.has_value(), h.body) << h.status;
    // The type describes the body, so it must go when the body goes.
    EXPECT_EQ(next->headers.Has("Content-Type"), h.body) << h.status;
    for (const char* secret : {"Authorization", "X-Machine-Key", "X-IPC-Token"}) {
      EXPECT_EQ(next->headers.Has(secret), h.credentials)
          << h.status << " " << h.url << " " << secret;
    }
    EXPECT_EQ(HeaderOr(next->headers, "User-Agent"), "corvane/0.6.0");
  }
  // Only the body-carrying POST turns into a GET here; a HEAD stays a HEAD, since a GET would
  // bring back a body nobody asked for.
  EXPECT_EQ(RedirectRequest(Request("HEAD", "http://h/"), 302, "http://h/z")->method, "HEAD");
  // The scheme's own port is the same origin.
  HttpRequest get = Request("GET", "https://h/a");
  get.headers.Add("Authorization", "Bearer t");
  EXPECT_TRUE(RedirectRequest(get, 302, "https://h:443/b")->headers.Has("Authorization"));

  // Refused: down from https, and a body re-sent to another origin.
  HttpRequest secure = Request("POST", "https://api.example/login", std::string("password"));
  // `from` points at the requests above, which live until the end of the test. The login case
  // breaks two rules at once, and the change of scheme is the one reported.
  struct Refused {
    const HttpRequest* from;
    int status;
    const char* url;
    const char* reason;
  } refused[] = {
      {&get, 302, "http://h/b", "from https to http"},
      {&secure, 307, "http://api.example/login", "from https to http"},
      {&post, 307, "http://api.example:9/x", "send the request body to another origin"},
      {&post, 308, "http://other.example/x", "send the request body to another origin"},
  };
  for (const auto& r : refused) {
    Result<HttpRequest> next = RedirectRequest(*r.from, r.status, r.url);
    ASSERT_FALSE(next) << r.url;
    EXPECT_NE(next.error().Text().find(r.reason), std::string::npos) << next.error().Text();
  }
}

// The attacker answers on another port of the same host and hopes for the
// credentials of the first request.
TEST(HttpClient, RedirectToAnotherPortCarriesNoCredential) {
  // Guards `seen`, which the handler fills on a server thread and the test reads at the end.
  std::mutex mu;
  std::vector<std::string> seen;
  auto thief = MustStart([&](const ServerRequest& r) {
    std::lock_guard lock(mu);
    // Each secret header that arrives leaves its name in the list ahead of the request itself, so
    // a leak shows which one it was.
    for (const char* name : {"Authorization", "X-Machine-Key", "X-IPC-Token", "Cookie"}) {
      if (r.headers.Has(name)) seen.push_back(name);
    }
    seen.push_back(r.method + " " + r.body);
    return TextResponse(200, "ok");
  });
  ASSERT_TRUE(thief);
  std::string target;
  auto server = MustStart([&](const ServerRequest& r) {
    ServerResponse res = TextResponse(r.path == "/keep" ? 307 : 302, "");
    res.headers.Set("Location", target + r.path);
    return res;
  });
  ASSERT_TRUE(server);
  // An empty path gives no trailing slash, so appending "/beat" makes a proper URL.
  target = Url(*thief, "");
  HttpRequest heartbeat =
      Request("POST", Url(*server, "/beat"), std::string("{\"refreshToken\":\"r\"}"));
  for (auto* h : {"Authorization", "X-Machine-Key", "X-IPC-Token", "Cookie"}) {
    heartbeat.headers.Add(h, "secret");
  }
  // The 302 turns the POST into a GET, so the refresh token in the body stays behind along with
  // the four headers.
  auto followed = Client().Send(heartbeat);
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->body, "ok");

  HttpRequest login = Request("POST", Url(*server, "/keep"), std::string("password"));
  login.headers.Add("Authorization", "secret");
  auto refused = Client().Send(login);
  // A 307 would have to repeat the password at the other origin, so the client gives up instead of
  // sending a changed request.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("another origin"), std::string::npos)
      << refused.error().Text();

  std::lock_guard lock(mu);
  // One entry in all: the followed request came as "GET " with an empty body and no secret header,
  // and the refused login never got here.
  EXPECT_EQ(seen, std::vector<std::string>{"GET "}) << "only a GET without body and credentials";
}

TEST(HttpClient, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "localhost", "LocalHost", "a.localhost",
                           "::1", "[::1]", "[0:0:0:0:0:0:0:1]", "[::0001]"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  // Near misses: "localhost.example" only begins like a loopback name, "::11" only begins like
  // ::1, incomplete or oversized IPv4 forms are not addresses, and an IPv4 address mapped into
  // IPv6 is not accepted either.
  for (const char* host :
       {"128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256", "10.0.0.1", "localhost.example",
        "example.com", "::", "[::2]", "[1::1]", "::11", "[::ffff:127.0.0.1]", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

// --- the server -------------------------------------------------------------

TEST(HttpServer, RouterAnswers404And405BeforeAnyRoute) {
  // Atomic because routes run on server threads while the test reads the count.
  std::atomic<int> calls{0};
  Router router;
  router.Handle("GET", "/status", [&](const ServerRequest& r) {
    ++calls;
    return TextResponse(200, "query=" + r.query);
  });
  router.Handle("POST", "/status", [&](const ServerRequest&) {
    ++calls;
    return TextResponse(201, "posted");
  });
  auto server = MustStart([&](const ServerRequest& r) { return router.Dispatch(r); });
  ASSERT_TRUE(server);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/status?a=1&b=%20", 200, "query=a=1&b=%20"},
      {"POST", "/status", 201, "posted"},
      {"DELETE", "/status", 405, "Method Not Allowed\n"},
      {"GET", "/status/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  // A known path with an unregistered method gives 405 and lists the registered ones in Allow; an
  // unknown path gives 404. "/status/" is another path than "/status", and the query arrives
  // undecoded.
  for (const auto& c : cases) {
    auto r = Client().Send(Request(c.method, Url(*server, c.target)));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(HeaderOr(r->headers, "Allow"), "GET, POST");
    }
  }
  // Just the first two cases ran a route; the refusals were answered without calling any.
  EXPECT_EQ(calls.load(), 2);
}

TEST(HttpServer, StartFailsOnATakenPort) {
  auto first = MustStart([](const ServerRequest&) { return TextResponse(200, "first"); });
  ASSERT_TRUE(first);
  ServerOptions options;
  options.port = first->Port();
  auto second =
      HttpServer::Start(options, [](const ServerRequest&) { return TextResponse(200, "second"); });
  ASSERT_FALSE(second);
  // Searching backwards from position 0 can match only at the start, so the message must begin
  // with the address; the system's reason after it is left open.
  EXPECT_EQ(second.error().Text().rfind(
                "listen tcp 127.0.0.1:" + std::to_string(first->Port()) + ": ", 0),
            0u)
      << second.error().Text();
}

TEST(HttpServer, OtherRequestsAreServedWhileAHandlerBlocks) {
  Gate entered, release;
  auto server = MustStart([&](const ServerRequest& r) {
    if (r.path == "/slow") {
      entered.Open();
      release.Wait(5s);
    }
    return TextResponse(200, r.path);
  });
  ASSERT_TRUE(server);
  auto slow = std::async(std::launch::async,
                         [&] { return Client().Send(Request("POST", Url(*server, "/slow"))); });
  ASSERT_TRUE(entered.Wait(3s));
  std::vector<std::future<Result<HttpResponse>>> fast;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop variable moves on while the threads are
    // starting.
    fast.push_back(std::async(std::launch::async, [&, i] {
      return Client(3s).Send(Request("GET", Url(*server, "/fast" + std::to_string(i))));
    }));
  }
  for (int i = 0; i < 4; ++i) {
    auto r = fast[i].get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "/fast" + std::to_string(i));
  }
  // The slow request is still waiting after all four others were answered, which shows that they
  // did not queue behind it.
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  release.Open();
  auto r = slow.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "/slow");
}

TEST(HttpServer, StopClosesIdleConnectionsAndTheListenerAtOnce) {
  auto server = MustStart([](const ServerRequest&) { return TextResponse(200, "ok"); });
  ASSERT_TRUE(server);
  RawSocket idle = RawSocket::Connect(server->Port());
  ASSERT_TRUE(idle.Valid());
  idle.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading up to the body takes in the whole answer, so the connection is idle when the server
  // stops.
  std::string first = idle.ReadUntil("\r\n\r\nok");
  ASSERT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
  ASSERT_EQ(first.find("Connection: close"), std::string::npos) << first;  // kept alive

  auto start = Clock::now();
  server->Stop();
  // The second call checks that stopping a stopped server does no harm.
  server->Stop();
  EXPECT_TRUE(idle.ClosedByPeer());
  // The limit is shorter than the socket's 3 s receive time-out, so only a real close can meet it.
  EXPECT_LT(Clock::now() - start, 1s);
  auto refused = Client().Send(Request("GET", Url(*server, "/b")));
  EXPECT_FALSE(refused);
}

TEST(HttpServer, StopLeavesHandlersRunningAndTheDestructorWaitsForThem) {
  Gate entered;
  std::atomic<bool> finished{false};
  auto server = MustStart([&](const ServerRequest&) {
    entered.Open();
    std::this_thread::sleep_for(500ms);
    finished = true;
    return TextResponse(200, "lost");
  });
  ASSERT_TRUE(server);
  auto call = std::async(std::launch::async,
                         [&] { return Client().Send(Request("POST", Url(*server, "/bind"))); });
  ASSERT_TRUE(entered.Wait(3s));
  server->Stop();
  // The handler sleeps for half a second after entering, so at this point it is still running if
  // Stop returned promptly.
  EXPECT_FALSE(finished.load());  // Stop did not wait for the handler
  auto r = call.get();            // the connection closed under it
  // An error or another status is acceptable here; only a successful answer would show that the
  // connection survived the stop.
  EXPECT_FALSE(r && r->status == 200);
  server.reset();
  // Resetting the pointer ran the destructor, which must not return before the handler has, as the
  // handler writes to this test's local variables.
  EXPECT_TRUE(finished.load());
}

// A graceful stop closes the listener and the idle connections at once, and
// lets a request being handled finish: its answer arrives, then its
// connection closes. The handler sees the peer's address.
TEST(HttpServer, StopGracefullyFinishesRequestsInProgress) {
  Gate entered, release;
  std::string peer;
  auto server = MustStart([&](const ServerRequest& r) {
    // Written before the gate opens and read by the test after it: that order makes the plain
    // string readable from the other thread without a lock.
    peer = r.remoteAddr;
    entered.Open();
    release.Wait(5s);
    return TextResponse(200, "finished");
  });
  ASSERT_TRUE(server);
  RawSocket idle = RawSocket::Connect(server->Port());
  ASSERT_TRUE(idle.Valid());
  auto call = std::async(std::launch::async,
                         [&] { return Client().Send(Request("POST", Url(*server, "/bind"))); });
  ASSERT_TRUE(entered.Wait(3s));
  EXPECT_EQ(peer, "127.0.0.1");

  // The call blocks while a handler runs, and this test still has to open the gate, so it needs a
  // thread of its own.
  auto stopped = std::async(std::launch::async, [&] { server->StopGracefully(5s); });
  // The handler is still held at its gate here, so the idle connection was closed without waiting
  // for it.
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "waits for the handler";
  EXPECT_FALSE(RawSocket::Connect(server->Port()).Valid()) << "no new connections";
  release.Open();
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(stopped.wait_for(3s), std::future_status::ready);
}

// A handler that outlasts the grace is cut off when it ends.
TEST(HttpServer, StopGracefullyGivesUpAfterItsGrace) {
  Gate entered, release;
  auto server = MustStart([&](const ServerRequest&) {
    entered.Open();
    release.Wait(5s);
    return TextResponse(200, "late");
  });
  ASSERT_TRUE(server);
  auto call = std::async(std::launch::async,
                         [&] { return Client().Send(Request("POST", Url(*server, "/slow"))); });
  ASSERT_TRUE(entered.Wait(3s));
  const auto start = Clock::now();
  server->StopGracefully(300ms);
  // The handler would wait up to 5 s, so returning within 2 s shows that the 300 ms grace ended
  // the wait.
  EXPECT_LT(Clock::now() - start, 2s);
  release.Open();
  auto r = call.get();
  EXPECT_FALSE(r && r->status == 200);
}

TEST(HttpServer, LimitsOnHeaderAndBody) {
  ServerOptions options;
  options.maxHeaderBytes = 1024;
  options.maxBodyBytes = 1000;
  auto server = MustStart(
      [](const ServerRequest& r) { return TextResponse(200, std::to_string(r.body.size())); },
      options);
  ASSERT_TRUE(server);
  // The body limit is inclusive: 1000 bytes pass and 1001 give 413. A filler of 2000 bytes breaks
  // the 1024-byte header limit and gives 431, while 500 fits beside the ordinary headers.
  struct Case {
    size_t body;
    size_t header;
    int status;
  } cases[] = {{1000, 10, 200}, {1001, 10, 413}, {200000, 10, 413}, {10, 2000, 431}, {0, 500, 200}};
  for (const auto& c : cases) {
    HttpRequest req = Request("POST", Url(*server, "/upload"), std::string(c.body, 'b'));
    req.headers.Add("X-Filler", std::string(c.header, 'h'));
    auto r = Client().Send(req);
    // A refusal must reach the client as an answer even for the 200000-byte upload, not as a
    // connection that breaks while sending.
    ASSERT_TRUE(r) << c.body << "/" << c.header << ": " << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.body << "/" << c.header;
    if (c.status == 200) {
      EXPECT_EQ(r->body, std::to_string(c.body));
    }
  }
}

TEST(HttpServer, FailingHandlerDropsOnlyItsConnection) {
  auto server = MustStart([](const ServerRequest& r) -> ServerResponse {
    if (r.path == "/throw") throw std::runtime_error("broken handler");
    return TextResponse(200, "fine");
  });
  ASSERT_TRUE(server);
  auto broken = Client().Send(Request("GET", Url(*server, "/throw")));
  // The client may see an error or a failure status; what counts is that the next request is
  // served.
  EXPECT_FALSE(broken && broken->status == 200);
  auto fine = Client().Send(Request("GET", Url(*server, "/ok")));
  ASSERT_TRUE(fine) << fine.error().Text();
  EXPECT_EQ(fine->body, "fine");
}

TEST(HttpServer, StreamedChunksArriveInOrder) {
  auto server = MustStart([](const ServerRequest&) {
    ServerResponse res;
    res.headers.Set("Content-Type", "text/event-stream");
    res.stream = [](StreamWriter& w) {
      // In chunked coding a chunk of size zero ends the body, so an empty write must not be passed
      // on as one. It still reports success, and "three" has to arrive after it.
      for (const char* chunk : {"data: one\n\n", "data: two\n\n", "", "data: three\n\n"}) {
        EXPECT_TRUE(w.Write(chunk));
        std::this_thread::sleep_for(10ms);
      }
    };
    return res;
  });
  ASSERT_TRUE(server);
  auto r = Client().Send(Request("GET", Url(*server, "/events")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(HeaderOr(r->headers, "Content-Type"), "text/event-stream");
  // The length is unknown when the header goes out, so none may be announced.
  EXPECT_FALSE(r->headers.Has("Content-Length"));
  EXPECT_EQ(r->body, "data: one\n\ndata: two\n\ndata: three\n\n");
}

// A streaming answer whose loop either writes or only watches Open(); the
// promise receives Open() once the loop has ended.
Handler StreamUntilClosed(std::promise<bool>& ended, bool writing) {
  // The handler keeps a reference to the promise, which must outlive the server. The promise can
  // be set once, so each test sends a single streaming request.
  return [&ended, writing](const ServerRequest&) {
    ServerResponse res;
    res.stream = [&ended, writing](StreamWriter& w) {
      // The time limit ends the loop even if the closing goes unnoticed; Open() then still returns
      // true and the test fails instead of hanging.
      for (auto end = Clock::now() + 5s; Clock::now() < end;) {
        if (writing ? !w.Write("tick\n") : !w.Open()) break;
        std::this_thread::sleep_for(10ms);
      }
      ended.set_value(w.Open());
    };
    return res;
  };
}

TEST(HttpServer, StreamWritesFailOnceTheServerStops) {
  std::promise<bool> ended;
  auto server = MustStart(StreamUntilClosed(ended, true));
  ASSERT_TRUE(server);
  RawSocket peer = RawSocket::Connect(server->Port());
  peer.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // Two ticks prove that the stream is running, so the stop meets it in the middle of its writes.
  ASSERT_NE(peer.ReadUntil("tick\ntick\n").find("tick\ntick\n"), std::string::npos);
  server->Stop();
  auto open = ended.get_future();
  ASSERT_EQ(open.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(open.get());
}

TEST(HttpServer, StreamIsNoLongerOpenOnceThePeerLeaves) {
  std::promise<bool> ended;
  auto server = MustStart(StreamUntilClosed(ended, false));
  ASSERT_TRUE(server);
  {
    RawSocket peer = RawSocket::Connect(server->Port());
    peer.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = peer.ReadUntil("\r\n\r\n");
    ASSERT_NE(head.find("200 OK"), std::string::npos) << head;
    // A streamed answer announces that its connection will not be used again.
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  }
  // The socket was closed at the end of the block above. This handler never writes, so the server
  // has to notice the peer's leaving without a failed write to tell it.
  auto open = ended.get_future();
  ASSERT_EQ(open.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(open.get());
}

// --- the server under attack: idle and slowly sending peers ----------------

// How many connections one test may hold, within the process's descriptors
// (each held connection costs one here and, until closed, one in the server).
int ConnectionsWeMayHold(int wanted) {
#ifdef _WIN32
  return std::min(wanted, 200);
#else
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 100;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &r);
    // Read back because raising the limit may fail; the count below then rests on what the system
    // really allows.
    getrlimit(RLIMIT_NOFILE, &r);
  }
  // Half the descriptors, since both ends live in this process, less 100 for everything else: a
  // limit of 1024 gives 412 connections.
  return static_cast<int>(std::min<rlim_t>(wanted, r.rlim_cur / 2 - 100));
#endif
}

// Holds connections open as an attacker does: some send nothing, the others
// drip a header a byte at a time and never finish it.
class Attacker {
 public:
  Attacker(int port, int count, std::chrono::milliseconds tick) {
    // All connections are made before the thread starts and the vector is not changed afterwards,
    // so the thread can read it without a lock.
    for (int i = 0; i < count; ++i) {
      sockets_.push_back(RawSocket::Connect(port));
      if (Drips(i)) sockets_.back().Send("GET /status HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    }
    thread_ = std::jthread([this, tick](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(tick);
        // Walks the odd indexes, the same ones Drips picks; the even ones never send a byte.
        for (size_t i = 1; i < sockets_.size() && !stop.stop_requested(); i += 2) {
          if (!sockets_[i].PeerClosedYet()) sockets_[i].Send("a");
        }
      }
    });
  }
  // Assigning an empty jthread requests the stop before joining, so this returns after at most
  // about one tick.
  void Stop() { thread_ = {}; }  // joins
  // Of the connections held, those the server has not closed (call after Stop).
  int StillOpen() const {
    int open = 0;
    // Connections that were never established are left out, so they do not count as held by the
    // server.
    for (const RawSocket& s : sockets_) open += s.Valid() && !s.PeerClosedYet();
    return open;
  }

 private:
  static bool Drips(size_t i) { return i % 2 == 1; }

  std::vector<RawSocket> sockets_;
  // Declared last, hence destroyed first: the thread has ended before the sockets it uses are
  // closed.
  std::jthread thread_;
};

TEST(HttpServer, HeldIdleAndDrippingConnectionsDoNotStarveARequest) {
  const int cap = 64;
  ServerOptions options;  // the default time limits: time alone does not help here
  options.maxConnections = cap;
  auto server =
      MustStart([](const ServerRequest& r) { return TextResponse(200, r.path); }, options);
  ASSERT_TRUE(server);
  const int held = ConnectionsWeMayHold(1000);
  // With fewer connections than this the cap would hardly be tested; a low descriptor limit fails
  // the test here instead of letting it pass for nothing.
  ASSERT_GT(held, cap * 2);
  Attacker attacker(server->Port(), held, 200ms);
  for (int i = 0; i < 5; ++i) {
    const std::string path = "/status" + std::to_string(i);
    auto start = Clock::now();
    auto r = Client(3s).Send(Request("GET", Url(*server, path)));
    auto took = Clock::now() - start;
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(r->body, path);
    // The request must get a place promptly although far more connections than the cap of 64 are
    // competing for it.
    EXPECT_LT(took, 1s) << i;
    std::this_thread::sleep_for(100ms);
  }
  attacker.Stop();
  // The server holds no more than its cap: it closed the attacker's oldest.
  int open = attacker.StillOpen();
  // The server closes connections in its own time, so the count is polled for up to 3 s before it
  // is judged.
  for (auto end = Clock::now() + 3s; open > cap && Clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    open = attacker.StillOpen();
  }
  EXPECT_LE(open, cap);
}

TEST(HttpServer, IdleAndSlowPeersAreClosedAtTheirDeadline) {
  ServerOptions options;
  options.idleTimeout = 300ms;
  options.headerTimeout = 1000ms;
  auto server = MustStart([](const ServerRequest&) { return TextResponse(200, "ok"); }, options);
  ASSERT_TRUE(server);
  // The windows tell the two limits apart: 250 to 900 ms fits the idle limit of 300 ms, 900 to
  // 1800 ms the header limit of 1000 ms. Once part of a header has come the header limit applies,
  // and dripping bytes do not extend it.
  struct Case {
    const char* name;
    const char* first;  // sent at once after connecting
    bool answered;      // `first` is a whole request; the clock starts at its answer
    bool drips;         // then a byte every 100 ms
    std::chrono::milliseconds atLeast, below;
  } cases[] = {
      {"silent from the start", "", false, false, 250ms, 900ms},
      {"silent after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, false, 250ms, 900ms},
      {"part of a header, then silent", "GET / HTTP/1.1\r\nHo", false, false, 900ms, 1800ms},
      {"header dripping", "GET / HTTP/1.1\r\nX-Slow: ", false, true, 900ms, 1800ms},
      {"body stalled", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab", false, false,
       250ms, 900ms},
  };
  // An empty optional means that the expected answer did not come or that the server did not close
  // within 3 s.
  std::vector<std::future<std::optional<Clock::duration>>> closed;
  for (const auto& c : cases) {
    // `c` refers to an element of `cases`, which outlives the threads because their futures are
    // collected below.
    closed.push_back(std::async(std::launch::async, [&] {
      RawSocket peer = RawSocket::Connect(server->Port());
      auto start = Clock::now();
      peer.Send(c.first);
      if (c.answered) {
        std::string got = peer.ReadUntil("\r\n\r\nok");
        if (got.find("200 OK") == std::string::npos) return std::optional<Clock::duration>();
        // The idle limit starts afresh after an answer, so the time before it must not count.
        start = Clock::now();
      }
      for (auto lastDrip = start; Clock::now() - start < 3s;) {
        // Polled without consuming anything, so that the loop can go on dripping and still time
        // the closing to about 10 ms.
        if (peer.PeerClosedYet()) return std::optional<Clock::duration>(Clock::now() - start);
        if (c.drips && Clock::now() - lastDrip >= 100ms) {
          peer.Send("a");
          lastDrip = Clock::now();
        }
        std::this_thread::sleep_for(10ms);
      }
      return std::optional<Clock::duration>();
    }));
  }
  for (size_t i = 0; i < closed.size(); ++i) {
    auto took = closed[i].get();
    ASSERT_TRUE(took) << cases[i].name << ": not closed";
    EXPECT_GE(*took, cases[i].atLeast) << cases[i].name;
    EXPECT_LT(*took, cases[i].below) << cases[i].name;
  }
}

TEST(HttpServer, HandlersAndStreamsOutlastTheWaitingLimits) {
  ServerOptions options;
  options.idleTimeout = 200ms;
  options.headerTimeout = 200ms;
  auto server = MustStart(
      [](const ServerRequest& r) {
        if (r.path == "/stream") {
          ServerResponse res;
          res.stream = [](StreamWriter& w) {
            for (const char* chunk : {"a", "b", "c"}) {
              // Each pause is longer than both limits, so a stream that was still under them would
              // be cut before its first chunk.
              std::this_thread::sleep_for(250ms);
              if (!w.Write(chunk)) return;
            }
          };
          return res;
        }
        if (r.path == "/slow") std::this_thread::sleep_for(500ms);
        return TextResponse(200, r.path + " done");
      },
      options);
  ASSERT_TRUE(server);

  auto streamed = std::async(
      std::launch::async, [&] { return Client().Send(Request("GET", Url(*server, "/stream"))); });
  // A kept-alive connection: the slow answer arrives, and the limits start
  // again from it, so the next request on the same connection is served.
  RawSocket peer = RawSocket::Connect(server->Port());
  for (const char* path : {"/slow", "/next"}) {
    peer.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = peer.ReadUntil(std::string(path) + " done");
    EXPECT_NE(got.find("200 OK"), std::string::npos) << path << ": " << got;
    EXPECT_NE(got.find(std::string(path) + " done"), std::string::npos) << path << ": " << got;
  }
  auto r = streamed.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "abc");
}

// --- reading requests without a socket --------------------------------------

// The requests as "METHOD target [body]", refusals as their status, the end
// without an answer as "closed"; "100 " before what got "100 Continue" first,
// " 1.0" after what is answered in HTTP/1.0.
std::string Shown(const std::vector<ParsedRequest>& read) {
  std::string out;
  for (const ParsedRequest& p : read) {
    if (!out.empty()) out += " | ";
    if (p.continued) out += "100 ";
    if (p.outcome == ParsedRequest::Outcome::Request) {
      out += p.request.method + " " + p.request.target;
      if (!p.request.body.empty()) out += " [" + p.request.body + "]";
    } else if (p.outcome == ParsedRequest::Outcome::Refused) {
      out += std::to_string(p.status);
    } else {
      out += "closed";
    }
    // The version is held as a two-digit number, 10 for HTTP/1.0.
    if (p.version == 10) out += " 1.0";
  }
  return out;
}

// A request of exactly 490 bytes, and one whose header has a bad line and no
// end: the server finds the bad line when the header arrives in one read, and
// otherwise waits for the header's end, then closes unanswered.
const std::string kRequest490 = "GET /a HTTP/1.1\r\nX-Pad: " + std::string(462, 'p') + "\r\n\r\n";
const std::string kBadEndless = "GET /b HTTP/1.1\r\nHost: x\r\n \x01 bad\n";

// One input for both tests below: the bytes a peer sends, and in `read` what Shown must make of
// them.
struct ReadCase {
  const char* name;
  std::string bytes;
  const char* read;
};

// Placed after the two strings above because it copies them, and objects in one file are
// initialised in order of definition. After an HTTP/1.0 request, a "Connection: close" or a
// refusal nothing more is read, so later requests are missing and no "closed" follows.
const ReadCase kReadCases[] = {
    {"nothing", "", "closed"},
    {"one, kept alive", "GET /x?q=1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET /x?q=1 | closed"},
    {"pipelined until one closes",
     "GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
     "GET /3 HTTP/1.1\r\nConnection: close\r\n\r\nGET /4 HTTP/1.1\r\n\r\n",
     "GET /1 | POST /2 [abc] | GET /3"},
    {"HTTP/1.0", "GET /old HTTP/1.0\r\n\r\nGET /more HTTP/1.0\r\n\r\n", "GET /old 1.0"},
    {"chunked after 100 Continue",
     "POST /c HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
     "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
     "100 POST /c [hello] | closed"},
    {"body cut short", "POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\nab",
     "100 closed"},
    {"header cut short", "GET /c HTTP/1.1\r\nHo", "closed"},
    {"bad header line", "GET /c HTTP/1.1\r\nno colon\r\n\r\n", "400"},
    {"bad chunk size", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
    {"body over the limit", "POST /c HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "413"},
    {"header over the limit", "GET /c HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n",
     "431"},
    {"bad line in one read", kBadEndless, "400"},
    {"bad line over two reads", kRequest490 + kBadEndless, "GET /a | closed"},
};

TEST(ParseRequests, RequestsRefusalsAndTheEnd) {
  // Checks the length the name promises: 24 bytes up to the padding, 462 of padding and 4 for the
  // line ends make 490. The two-read case depends on it.
  ASSERT_EQ(kRequest490.size(), 490u);
  for (const ReadCase& c : kReadCases) {
    EXPECT_EQ(Shown(ParseRequests(c.bytes, ServerOptions{})), c.read) << c.name;
  }
}

// The statuses of the answers, in order, in what a server sent.
std::vector<int> Statuses(std::string_view answers) {
  std::vector<int> out;
  for (std::size_t at = answers.find("HTTP/1."); at != std::string_view::npos;
       at = answers.find("HTTP/1.", at + 1)) {
    // The status begins 9 characters after the start of "HTTP/1.1 200": 7 for the marker, one for
    // the minor version and one for the blank.
    out.push_back(std::stoi(std::string(answers.substr(at + 9, 3))));
  }
  return out;
}

TEST(ParseRequests, TheServerAnswersWhatTheyRead) {
  // The body is just the method, so it can never contain the "HTTP/1." that Statuses searches for.
  auto server = MustStart([](const ServerRequest& r) { return TextResponse(200, r.method); });
  ASSERT_TRUE(server);
  for (const ReadCase& c : kReadCases) {
    std::vector<int> want;
    // Turns the parser's result into the statuses a server should send. A 100 comes before the
    // final answer, and an end without an answer adds nothing.
    for (const ParsedRequest& p : ParseRequests(c.bytes, ServerOptions{})) {
      if (p.continued) want.push_back(100);
      if (p.outcome == ParsedRequest::Outcome::Request) want.push_back(200);
      if (p.outcome == ParsedRequest::Outcome::Refused) want.push_back(p.status);
    }
    RawSocket peer = RawSocket::Connect(server->Port());
    ASSERT_TRUE(peer.Valid());
    peer.Send(c.bytes);
    // Marks the end of the input, as the end of the string does for the parser. Without it the
    // server would keep waiting for more on a kept-alive connection.
    peer.EndSending();
    EXPECT_EQ(Statuses(peer.ReadToEnd()), want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::platform
