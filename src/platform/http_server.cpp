// The HTTP server on Boost.Beast and Asio. Every Beast/Asio include stays in
// this file: they are slow to compile.
//
// Threads: one I/O thread runs the Asio context. It accepts connections, and
// every socket operation is started on it, so only that thread ever touches a
// socket object and Stop can close them all without racing an operation. Each
// connection has its own thread that reads a request, runs the handler and
// writes the answer; it hands each socket operation to the I/O thread and waits
// for its completion, which a close completes at once with an error.

#include "platform/http_server.hpp"

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/http_client.hpp"

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Completion = std::function<void(error_code, std::size_t)>;
using Socket = std::shared_ptr<tcp::socket>;

// How long and how much a rejected request's remaining body is read before the
// connection closes, so the rejection reaches a client that is still sending.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr std::size_t kDrainBytes = 256 * 1024;

std::string ReasonFor(int status) {
  const char* phrase = ReasonPhrase(status);
  return *phrase != '\0' ? std::string(phrase) : "status code " + std::to_string(status);
}

template <class Message>
void PutHeaders(Message& m, const HttpHeaders& headers) {
  for (const auto& [name, value] : headers.Fields()) m.insert(name, value);
}

// Splits the request target into its path and its undecoded query.
void SplitTarget(ServerRequest& r) {
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

bool IsParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

// One accepted connection; owned by HttpServer::Impl::connections.
struct Connection {
  Socket socket;
  std::jthread thread;
  bool done = false;  // guarded by Impl::mu; set as the thread's last act
};

struct HttpServer::Impl {
  ServerOptions options;
  Handler handler;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::uint16_t port = 0;
  std::thread ioThread;

  std::atomic<bool> stopped{false};
  std::once_flag stopOnce;
  std::mutex mu;
  std::list<Connection> connections;  // guarded by mu

  Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  Status Listen();
  void Run();
  void Stop();
  void Shutdown();

  // I/O thread.
  void Accept();
  void OnAccepted(error_code ec, tcp::socket socket);
  void Spawn(tcp::socket socket);
  void CloseAll();

  // Connection threads.
  std::pair<error_code, std::size_t> Await(const Socket& s, std::function<void(Completion)> start,
                                           std::optional<Clock::time_point> deadline = {});
  void Serve(Connection& c);
  void ServeRequests(const Socket& s);
  bool Answer(const Socket& s, ServerResponse res, unsigned version, bool head, bool keepAlive);
  void Stream(const Socket& s, ServerResponse& res, unsigned version);
  void Reject(const Socket& s, int status, unsigned version);
};

namespace {

// The writer a streaming answer gets. Every chunk goes out at once; a failed
// write, the peer closing its side, or Stop makes the stream no longer open.
class SocketStreamWriter final : public StreamWriter {
 public:
  SocketStreamWriter(HttpServer::Impl& server, Socket socket,
                     std::shared_ptr<std::atomic<bool>> gone)
      : server_(server), socket_(std::move(socket)), gone_(std::move(gone)) {}

  bool Write(std::string_view chunk) override {
    if (!Open()) return false;
    if (chunk.empty()) return true;
    auto [ec, n] = server_.Await(socket_, [this, chunk](Completion done) {
      asio::async_write(*socket_, asio::buffer(chunk.data(), chunk.size()), std::move(done));
    });
    if (ec) gone_->store(true);
    return !ec;
  }

  bool Open() const override { return !server_.stopped.load() && !gone_->load(); }

 private:
  HttpServer::Impl& server_;
  Socket socket_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

// Reads and discards whatever the peer sends while an answer streams, only to
// learn when the peer closes. Owns what it uses, as it may complete late.
struct PeerWatch : std::enable_shared_from_this<PeerWatch> {
  Socket socket;
  std::shared_ptr<std::atomic<bool>> gone;
  std::array<char, 512> buffer{};

  void Read() {
    socket->async_read_some(asio::buffer(buffer),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) {
                                self->gone->store(true);
                              } else {
                                self->Read();
                              }
                            });
  }
};

}  // namespace

Status HttpServer::Impl::Listen() {
  const std::string where = options.host + ":" + std::to_string(options.port);
  error_code ec;
  tcp::endpoint endpoint;
  auto address = asio::ip::make_address(options.host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, options.port);
  } else {
    tcp::resolver resolver(io);
    auto found = resolver.resolve(options.host, std::to_string(options.port), ec);
    if (ec || found.empty()) {
      return Fail("listen tcp " + where + ": " + (ec ? ec.message() : "no address"));
    }
    endpoint = found.begin()->endpoint();
  }
  acceptor.open(endpoint.protocol(), ec);
#if !defined(_WIN32)
  // Windows' SO_REUSEADDR would let another socket take the port; elsewhere it
  // only allows rebinding while old connections linger.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return Fail("listen tcp " + where + ": " + ec.message());
  }
  port = acceptor.local_endpoint(ec).port();
  return {};
}

void HttpServer::Impl::Run() {
  Accept();
  ioThread = std::thread([this] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // A failing completion must not end the server; keep serving.
      }
    }
  });
}

void HttpServer::Impl::Accept() {
  acceptor.async_accept(
      [this](error_code ec, tcp::socket socket) { OnAccepted(ec, std::move(socket)); });
}

void HttpServer::Impl::OnAccepted(error_code ec, tcp::socket socket) {
  if (stopped.load()) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning.
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](error_code e) {
      if (!e && !stopped.load()) Accept();
    });
    return;
  }
  Spawn(std::move(socket));
  Accept();
}

void HttpServer::Impl::Spawn(tcp::socket socket) {
  std::list<Connection> finished;  // joined when this goes out of scope, outside the lock
  std::lock_guard lock(mu);
  for (auto it = connections.begin(); it != connections.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), connections, it);
    it = next;
  }
  Connection& c = connections.emplace_back();
  c.socket = std::make_shared<tcp::socket>(std::move(socket));
  try {
    c.thread = std::jthread([this, &c] { Serve(c); });
  } catch (...) {
    error_code ignored;
    c.socket->close(ignored);
    connections.pop_back();
  }
}

void HttpServer::Impl::CloseAll() {
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  std::lock_guard lock(mu);
  for (Connection& c : connections) {
    c.socket->shutdown(tcp::socket::shutdown_both, ignored);
    c.socket->close(ignored);
  }
}

void HttpServer::Impl::Stop() {
  std::call_once(stopOnce, [this] {
    stopped.store(true);
    auto closed = std::make_shared<std::promise<void>>();
    auto future = closed->get_future();
    asio::post(io, [this, closed] {
      CloseAll();
      closed->set_value();
    });
    future.wait();
  });
}

void HttpServer::Impl::Shutdown() {
  Stop();
  std::list<Connection> all;
  {
    std::lock_guard lock(mu);
    all.swap(connections);
  }
  all.clear();  // joins every connection thread, handlers still running included
  io.stop();
  if (ioThread.joinable()) ioThread.join();
}

std::pair<error_code, std::size_t> HttpServer::Impl::Await(
    const Socket& s, std::function<void(Completion)> start,
    std::optional<Clock::time_point> deadline) {
  using Outcome = std::pair<error_code, std::size_t>;
  auto result = std::make_shared<std::promise<Outcome>>();
  auto future = result->get_future();
  asio::post(io, [start = std::move(start), result] {
    start([result](error_code ec, std::size_t n) { result->set_value({ec, n}); });
  });
  if (deadline && future.wait_until(*deadline) == std::future_status::timeout) {
    asio::post(io, [s] {
      error_code ignored;
      s->cancel(ignored);
    });
  }
  return future.get();
}

void HttpServer::Impl::Serve(Connection& c) {
  Socket s = c.socket;
  try {
    ServeRequests(s);
  } catch (...) {
    // A failing handler costs only its own connection.
  }
  asio::post(io, [s] {
    error_code ignored;
    s->shutdown(tcp::socket::shutdown_both, ignored);
    s->close(ignored);
  });
  std::lock_guard lock(mu);
  c.done = true;
}

void HttpServer::Impl::ServeRequests(const Socket& s) {
  beast::flat_buffer buffer;
  for (;;) {
    if (stopped.load()) return;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    parser.body_limit(static_cast<std::uint64_t>(options.maxBodyBytes));

    auto [ec, n] = Await(
        s, [&](Completion done) { http::async_read_header(*s, buffer, parser, std::move(done)); });
    const unsigned version = parser.get().version() == 10 ? 10 : 11;
    if (!ec && !parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::tie(ec, n) = Await(s, [&](Completion done) {
          asio::async_write(*s, asio::buffer(kContinue.data(), kContinue.size()), std::move(done));
        });
        if (ec) return;
      }
      std::tie(ec, n) =
          Await(s, [&](Completion done) { http::async_read(*s, buffer, parser, std::move(done)); });
    }
    if (ec == http::error::body_limit) return Reject(s, 413, version);
    if (ec == http::error::header_limit) return Reject(s, 431, version);
    if (ec && IsParseError(ec)) return Reject(s, 400, version);
    if (ec) return;

    auto& message = parser.get();
    ServerRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    SplitTarget(request);
    for (const auto& field : message) {
      request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    const bool keepAlive = message.keep_alive();

    ServerResponse response = handler(request);
    if (response.stream) return Stream(s, response, version);
    const bool keep = keepAlive && !stopped.load();
    if (!Answer(s, std::move(response), version, request.method == "HEAD", keep) || !keep) return;
  }
}

bool HttpServer::Impl::Answer(const Socket& s, ServerResponse res, unsigned version, bool head,
                              bool keepAlive) {
  int status = res.status >= 100 && res.status <= 999 ? res.status : 500;
  http::response<http::string_body> out{static_cast<http::status>(status), version};
  out.reason(ReasonFor(status));
  PutHeaders(out, res.headers);
  out.body() = std::move(res.body);
  out.keep_alive(keepAlive);
  out.prepare_payload();
  http::response_serializer<http::string_body> serializer{out};
  auto [ec, n] = Await(s, [&](Completion done) {
    if (head) {
      http::async_write_header(*s, serializer, std::move(done));
    } else {
      http::async_write(*s, serializer, std::move(done));
    }
  });
  return !ec;
}

void HttpServer::Impl::Stream(const Socket& s, ServerResponse& res, unsigned version) {
  int status = res.status >= 100 && res.status <= 999 ? res.status : 500;
  // No length: the body is whatever comes until the connection closes.
  http::response<http::empty_body> head{static_cast<http::status>(status), version};
  head.reason(ReasonFor(status));
  PutHeaders(head, res.headers);
  head.erase(http::field::content_length);
  head.erase(http::field::transfer_encoding);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{head};
  auto [ec, n] =
      Await(s, [&](Completion done) { http::async_write_header(*s, serializer, std::move(done)); });
  if (ec) return;

  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto watch = std::make_shared<PeerWatch>();
  watch->socket = s;
  watch->gone = gone;
  asio::post(io, [watch] { watch->Read(); });
  SocketStreamWriter writer(*this, s, gone);
  res.stream(writer);
}

void HttpServer::Impl::Reject(const Socket& s, int status, unsigned version) {
  ServerResponse res = TextResponse(status, ReasonFor(status) + "\n");
  if (!Answer(s, std::move(res), version, false, false)) return;
  // Read what the client still sends, so closing does not reset the connection
  // before it has read the answer.
  asio::post(io, [s] {
    error_code ignored;
    s->shutdown(tcp::socket::shutdown_send, ignored);
  });
  const auto deadline = Clock::now() + kDrainTime;
  std::array<char, 4096> sink{};
  for (std::size_t total = 0; total < kDrainBytes && Clock::now() < deadline;) {
    auto [ec, n] = Await(
        s, [&](Completion done) { s->async_read_some(asio::buffer(sink), std::move(done)); },
        deadline);
    if (ec) return;
    total += n;
  }
}

// --- public surface ---------------------------------------------------------

Result<std::unique_ptr<HttpServer>> HttpServer::Start(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler));
  if (auto listening = impl->Listen(); !listening) return Fail(listening.error());
  try {
    impl->Run();
  } catch (const std::exception& e) {
    return Fail(std::string("start http server: ") + e.what());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { impl_->Shutdown(); }

std::uint16_t HttpServer::Port() const { return impl_->port; }

void HttpServer::Stop() { impl_->Stop(); }

void Router::Handle(std::string method, std::string path, Handler handler) {
  routes_[std::move(path)][std::move(method)] = std::move(handler);
}

ServerResponse Router::Dispatch(const ServerRequest& request) const {
  auto byPath = routes_.find(request.path);
  if (byPath == routes_.end()) return TextResponse(404, "404 page not found\n");
  auto route = byPath->second.find(request.method);
  if (route == byPath->second.end()) {
    ServerResponse res = TextResponse(405, "Method Not Allowed\n");
    std::string allow;
    for (const auto& [method, h] : byPath->second) allow += (allow.empty() ? "" : ", ") + method;
    res.headers.Set("Allow", allow);
    return res;
  }
  return route->second(request);
}

ServerResponse TextResponse(int status, std::string body) {
  ServerResponse res;
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = std::move(body);
  return res;
}

}  // namespace corvane::platform
