// The HTTP server on Boost.Beast and Asio. Every Beast/Asio include stays in
// this file: they are slow to compile.
//
// Threads: one I/O thread runs the Asio context. It accepts connections and
// reads every request asynchronously, and every socket operation runs on it,
// so only that thread ever touches a socket or a connection's state and Stop
// can close them all without racing an operation. A connection has no thread
// while it waits: only once a whole request has arrived does a worker thread
// start, run the handler (or a streaming answer to its end) and hand the
// answer back to the I/O thread, which writes it and waits for the next
// request. A streaming answer's writes go to the I/O thread too; its worker
// waits for each one.
//
// Bounds: a connection waiting for a request is closed when no byte of it has
// come within the idle time, or its header is not complete within the header
// time (both counted from the connection's opening or the previous answer);
// a body, and an answer being written, must move at least once every idle
// time. At the cap, a new connection closes the one that has waited longest
// for a complete request; when every connection is busy with a request, the
// new one is refused.

#include "platform/net/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/http_client.hpp"
#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif
#ifdef _WIN32
#include "platform/net/http_server_tls_win.hpp"
#else
#include "platform/net/http_server_tls_posix.hpp"
#endif

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Completion = std::function<void(error_code, std::size_t)>;

// How long and how much a rejected request's remaining body is read before the
// connection closes, so the rejection reaches a client that is still sending.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr std::size_t kDrainBytes = 256 * 1024;
// The first read of a request, which only waits for its first bytes.
constexpr std::size_t kFirstRead = 512;
// How long a worker without a request waits for the next before it ends.
constexpr auto kWorkerIdle = std::chrono::seconds(10);

// The last answer on a connection waits in the socket for its close, so the
// answer and the end of the connection leave in one packet instead of two:
// for a client that opens a connection per request (every agent) that is
// half the packets to send and to wake the client for.
void HoldForClose([[maybe_unused]] tcp::socket& socket) {
#ifdef __linux__
  const int on = 1;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#endif
}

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

int ValidStatus(int status) { return status >= 100 && status <= 999 ? status : 500; }

using RequestParser = http::request_parser<http::string_body>;

// Every request is read with the server's limits.
void Limit(RequestParser& p, const ServerOptions& options) {
  p.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
  p.body_limit(static_cast<std::uint64_t>(options.maxBodyBytes));
}

// The peer waits for "100 Continue" before it sends the body.
bool WantsContinue(const RequestParser& p) {
  return beast::iequals(p.get()[http::field::expect], "100-continue");
}

// Answers are HTTP/1.0 to a 1.0 request, HTTP/1.1 to any other.
unsigned AnswerVersion(const RequestParser& p) { return p.get().version() == 10 ? 10 : 11; }

// The status a request whose reading failed with `ec` is refused with, or 0
// when the connection just closes (the peer went away or the read failed).
int RefusalFor(const error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  if (ec && IsParseError(ec)) return 400;
  return 0;
}

// The handler's view of a complete request; the body is moved out.
ServerRequest RequestFrom(http::request<http::string_body>& message) {
  ServerRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  SplitTarget(request);
  for (const auto& field : message) {
    request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

// A peer that sent its bytes in one piece and closed its side, for reading
// requests as the server does, without a socket.
class SentBytes {
 public:
  explicit SentBytes(std::string_view bytes) : rest_(bytes) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), rest_.size()));
    rest_.remove_prefix(n);
    ec = {};
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
};

// An answer with a length, on its way out; the serializer refers to the message.
struct Outgoing {
  Outgoing(http::response<http::string_body> m, bool headOnly)
      : message(std::move(m)), head(headOnly) {}
  http::response<http::string_body> message;
  http::response_serializer<http::string_body> serializer{message};
  bool head;  // HEAD: the header only
};

// What follows a written answer.
enum class After { NextRequest, Close, Drain };

}  // namespace

// One accepted connection. Everything in it is used on the I/O thread only; a
// worker holds it only to hand work back there.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  tcp::socket socket;
  std::optional<detail::TlsLayer> tls;  // with ServerOptions::tls: every byte goes through it
  asio::steady_timer timer;
  std::uint64_t timerRound = 0;  // a timer's wait counts only in the round that started it
  beast::flat_buffer buffer;     // outlives a request: a pipelined one may follow
  std::optional<http::request_parser<http::string_body>> parser;
  Clock::time_point headerDeadline;
  bool open = true;
  bool waiting = false;  // in Impl::waiting: no complete request yet
  std::list<std::shared_ptr<Connection>>::iterator inAll;
  std::list<Connection*>::iterator inWaiting;
};

using ConnectionPtr = std::shared_ptr<Connection>;

namespace {

// Runs `op` on the connection's byte stream: its TLS session, else its socket.
template <class Op>
void Io(Connection& c, Op&& op) {
  if (c.tls) {
    op(c.tls->stream);
  } else {
    op(c.socket);
  }
}

}  // namespace

// A thread that runs requests' handlers, one after another; owned by
// Impl::workers. It waits a while for the next request before it ends, so a
// busy server does not make a thread per request.
struct Worker {
  std::jthread thread;
  bool done = false;  // guarded by Impl::workersMu; set as the thread's last act
};

// A complete request waiting for a worker.
struct Task {
  ConnectionPtr c;
  ServerRequest request;
  unsigned version = 11;
  bool keepAlive = false;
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
  std::atomic<bool> draining{false};  // no new connections; answered ones close
  std::once_flag stopOnce;

  // I/O thread only.
  std::list<ConnectionPtr> connections;
  std::list<Connection*> waiting;  // oldest first

  std::mutex workersMu;
  std::list<Worker> workers;  // guarded by workersMu, as are the three below
  std::deque<Task> tasks;
  std::size_t idle = 0;  // workers waiting for a task
  bool quitting = false;
  std::condition_variable taskReady;

  Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  Status Listen();
  void Run();
  void Stop();
  void StopGracefully(std::chrono::milliseconds grace);
  void Shutdown();

  // I/O thread.
  void Accept();
  void OnAccepted(error_code ec, tcp::socket socket);
  void Admit(tcp::socket socket);
  void Close(const ConnectionPtr& c);
  void CloseAll();
  void SetWaiting(const ConnectionPtr& c, bool on);
  void Arm(const ConnectionPtr& c, Clock::time_point when);
  void Disarm(const ConnectionPtr& c);
  void WaitForRequest(const ConnectionPtr& c);
  void ReadHeader(const ConnectionPtr& c);
  void OnHeader(const ConnectionPtr& c, error_code ec);
  void ReadBody(const ConnectionPtr& c);
  void OnRequest(const ConnectionPtr& c, error_code ec);
  void StartWorker(const ConnectionPtr& c, ServerRequest request, unsigned version, bool keepAlive);
  void Write(const ConnectionPtr& c, std::shared_ptr<Outgoing> out, After after);
  void Reject(const ConnectionPtr& c, int status, unsigned version);
  void Drain(const ConnectionPtr& c, std::shared_ptr<std::array<char, 4096>> sink,
             std::size_t total);

  // Worker threads.
  void WorkerLoop(Worker& w);
  void Work(ConnectionPtr c, const ServerRequest& request, unsigned version, bool keepAlive);
  std::pair<error_code, std::size_t> Await(std::function<void(Completion)> start);
  void Stream(const ConnectionPtr& c, ServerResponse& res, unsigned version);
};

namespace {

// The writer a streaming answer gets. Every chunk goes out at once; a failed
// write, the peer closing its side, or Stop makes the stream no longer open.
class SocketStreamWriter final : public StreamWriter {
 public:
  SocketStreamWriter(HttpServer::Impl& server, ConnectionPtr c,
                     std::shared_ptr<std::atomic<bool>> gone)
      : server_(server), c_(std::move(c)), gone_(std::move(gone)) {}

  bool Write(std::string_view chunk) override {
    if (!Open()) return false;
    if (chunk.empty()) return true;
    auto [ec, n] = server_.Await([this, chunk](Completion done) {
      Io(*c_, [&](auto& stream) {
        asio::async_write(stream, asio::buffer(chunk.data(), chunk.size()), std::move(done));
      });
    });
    if (ec) gone_->store(true);
    return !ec;
  }

  bool Open() const override { return !server_.stopped.load() && !gone_->load(); }

 private:
  HttpServer::Impl& server_;
  ConnectionPtr c_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

// Reads and discards whatever the peer sends while an answer streams, only to
// learn when the peer closes. Owns what it uses, as it may complete late.
struct PeerWatch : std::enable_shared_from_this<PeerWatch> {
  ConnectionPtr c;
  std::shared_ptr<std::atomic<bool>> gone;
  std::array<char, 512> buffer{};

  void Read() {
    Io(*c, [&](auto& stream) {
      stream.async_read_some(asio::buffer(buffer),
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               if (ec) {
                                 self->gone->store(true);
                               } else {
                                 self->Read();
                               }
                             });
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
  try {
    Admit(std::move(socket));
  } catch (...) {
    // Out of memory for one connection: the others go on.
  }
  Accept();
}

void HttpServer::Impl::Admit(tcp::socket socket) {
  if (connections.size() >= std::max<std::size_t>(options.maxConnections, 1)) {
    if (waiting.empty()) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      return;
    }
    ConnectionPtr oldest = *waiting.front()->inAll;
    Close(oldest);
  }
  auto c = std::make_shared<Connection>(std::move(socket));
  connections.push_back(c);
  c->inAll = std::prev(connections.end());
  if (!options.tls) return WaitForRequest(c);
  // The handshake counts as the start of the first request: it waits, and is
  // bounded, like a request's header.
  c->tls.emplace(c->socket, options.tls->impl().Current());
  SetWaiting(c, true);
  Arm(c, Clock::now() + options.headerTimeout);
  detail::AsyncHandshake(*c->tls, [this, c](error_code ec) {
    if (!c->open) return;
    Disarm(c);
    if (ec) return Close(c);
    WaitForRequest(c);
  });
}

void HttpServer::Impl::Close(const ConnectionPtr& c) {
  if (!c->open) return;
  c->open = false;
  Disarm(c);
  SetWaiting(c, false);
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  connections.erase(c->inAll);
}

void HttpServer::Impl::CloseAll() {
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  std::list<ConnectionPtr> all = connections;
  for (const ConnectionPtr& c : all) Close(c);
}

void HttpServer::Impl::SetWaiting(const ConnectionPtr& c, bool on) {
  if (c->waiting == on) return;
  c->waiting = on;
  if (on) {
    waiting.push_back(c.get());
    c->inWaiting = std::prev(waiting.end());
  } else {
    waiting.erase(c->inWaiting);
  }
}

void HttpServer::Impl::Arm(const ConnectionPtr& c, Clock::time_point when) {
  const std::uint64_t round = ++c->timerRound;
  c->timer.expires_at(when);
  c->timer.async_wait([this, c, round](error_code ec) {
    if (!ec && c->open && c->timerRound == round) Close(c);
  });
}

void HttpServer::Impl::Disarm(const ConnectionPtr& c) {
  ++c->timerRound;
  c->timer.cancel();
}

void HttpServer::Impl::WaitForRequest(const ConnectionPtr& c) {
  if (!c->open) return;
  if (draining.load()) return Close(c);
  SetWaiting(c, true);
  const auto now = Clock::now();
  c->headerDeadline = now + options.headerTimeout;
  if (c->buffer.size() > 0) return ReadHeader(c);  // a pipelined request has begun
  Arm(c, std::min(now + options.idleTimeout, c->headerDeadline));
  Io(*c, [&](auto& stream) {
    stream.async_read_some(c->buffer.prepare(kFirstRead), [this, c](error_code ec, std::size_t n) {
      if (!c->open) return;
      if (ec) return Close(c);
      c->buffer.commit(n);
      ReadHeader(c);
    });
  });
}

void HttpServer::Impl::ReadHeader(const ConnectionPtr& c) {
  Arm(c, c->headerDeadline);
  c->parser.emplace();
  Limit(*c->parser, options);
  Io(*c, [&](auto& stream) {
    http::async_read_header(stream, c->buffer, *c->parser,
                            [this, c](error_code ec, std::size_t) { OnHeader(c, ec); });
  });
}

void HttpServer::Impl::OnHeader(const ConnectionPtr& c, error_code ec) {
  if (!c->open) return;
  if (ec || c->parser->is_done()) return OnRequest(c, ec);
  Arm(c, Clock::now() + options.idleTimeout);
  if (WantsContinue(*c->parser)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Io(*c, [&](auto& stream) {
      asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                        [this, c](error_code e, std::size_t) {
                          if (!c->open) return;
                          if (e) return Close(c);
                          ReadBody(c);
                        });
    });
    return;
  }
  ReadBody(c);
}

void HttpServer::Impl::ReadBody(const ConnectionPtr& c) {
  Arm(c, Clock::now() + options.idleTimeout);
  Io(*c, [&](auto& stream) {
    http::async_read_some(stream, c->buffer, *c->parser, [this, c](error_code ec, std::size_t) {
      if (!c->open) return;
      if (!ec && !c->parser->is_done()) return ReadBody(c);
      OnRequest(c, ec);
    });
  });
}

void HttpServer::Impl::OnRequest(const ConnectionPtr& c, error_code ec) {
  Disarm(c);
  SetWaiting(c, false);
  const unsigned version = AnswerVersion(*c->parser);
  if (const int status = RefusalFor(ec); status != 0) return Reject(c, status, version);
  if (ec || stopped.load()) return Close(c);

  try {
    auto& message = c->parser->get();
    const bool keepAlive = message.keep_alive();
    ServerRequest request = RequestFrom(message);
    error_code ignored;
    request.remoteAddr = c->socket.remote_endpoint(ignored).address().to_string();
    c->parser.reset();
    StartWorker(c, std::move(request), version, keepAlive);
  } catch (...) {
    Close(c);
  }
}

void HttpServer::Impl::StartWorker(const ConnectionPtr& c, ServerRequest request, unsigned version,
                                   bool keepAlive) {
  std::list<Worker> finished;  // joined when this goes out of scope, outside the lock
  std::unique_lock lock(workersMu);
  for (auto it = workers.begin(); it != workers.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), workers, it);
    it = next;
  }
  tasks.push_back(Task{c, std::move(request), version, keepAlive});
  // Every task gets a worker of its own at once: a handler that blocks never
  // holds up another request.
  if (idle >= tasks.size()) {
    // Woken after the unlock, the worker does not wait for the lock at once.
    lock.unlock();
    taskReady.notify_one();
    return;
  }
  Worker& w = workers.emplace_back();
  try {
    w.thread = std::jthread([this, &w] { WorkerLoop(w); });
  } catch (...) {
    workers.pop_back();
    tasks.pop_back();
    Close(c);
  }
}

void HttpServer::Impl::WorkerLoop(Worker& w) {
  std::unique_lock lock(workersMu);
  for (;;) {
    if (!tasks.empty()) {
      Task t = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      Work(std::move(t.c), t.request, t.version, t.keepAlive);
      lock.lock();
      continue;
    }
    if (quitting) break;
    ++idle;
    const bool woken =
        taskReady.wait_for(lock, kWorkerIdle, [this] { return !tasks.empty() || quitting; });
    --idle;
    if (!woken) break;
  }
  w.done = true;
}

void HttpServer::Impl::Work(ConnectionPtr c, const ServerRequest& request, unsigned version,
                            bool keepAlive) {
  try {
    ServerResponse response = handler(request);
    if (!response.stream) {
      const int status = ValidStatus(response.status);
      http::response<http::string_body> out{static_cast<http::status>(status), version};
      out.reason(ReasonFor(status));
      PutHeaders(out, response.headers);
      out.body() = std::move(response.body);
      const bool keep = keepAlive && !stopped.load() && !draining.load();
      out.keep_alive(keep);
      out.prepare_payload();
      auto outgoing = std::make_shared<Outgoing>(std::move(out), request.method == "HEAD");
      asio::post(io, [this, c, outgoing, keep] {
        if (!c->open) return;
        if (!keep) HoldForClose(c->socket);
        Write(c, outgoing, keep ? After::NextRequest : After::Close);
      });
      return;
    }
    Stream(c, response, version);
  } catch (...) {
    // A failing handler costs only its own connection.
  }
  asio::post(io, [this, c = std::move(c)] { Close(c); });
}

void HttpServer::Impl::Write(const ConnectionPtr& c, std::shared_ptr<Outgoing> out, After after) {
  Arm(c, Clock::now() + options.idleTimeout);
  auto written = [this, c, out, after](error_code ec, std::size_t) {
    if (!c->open) return;
    if (ec) return Close(c);
    if (!out->head && !out->serializer.is_done()) return Write(c, out, after);
    Disarm(c);
    switch (after) {
      case After::NextRequest:
        return WaitForRequest(c);
      case After::Close:
        return Close(c);
      case After::Drain: {
        // Read what the client still sends, so closing does not reset the
        // connection before it has read the answer.
        error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        Arm(c, Clock::now() + kDrainTime);
        return Drain(c, std::make_shared<std::array<char, 4096>>(), 0);
      }
    }
  };
  Io(*c, [&](auto& stream) {
    if (out->head) {
      http::async_write_header(stream, out->serializer, std::move(written));
    } else {
      http::async_write_some(stream, out->serializer, std::move(written));
    }
  });
}

void HttpServer::Impl::Reject(const ConnectionPtr& c, int status, unsigned version) {
  ServerResponse res = TextResponse(status, ReasonFor(status) + "\n");
  http::response<http::string_body> out{static_cast<http::status>(status), version};
  out.reason(ReasonFor(status));
  PutHeaders(out, res.headers);
  out.body() = std::move(res.body);
  out.keep_alive(false);
  out.prepare_payload();
  Write(c, std::make_shared<Outgoing>(std::move(out), false), After::Drain);
}

void HttpServer::Impl::Drain(const ConnectionPtr& c, std::shared_ptr<std::array<char, 4096>> sink,
                             std::size_t total) {
  if (total >= kDrainBytes) return Close(c);
  Io(*c, [&](auto& stream) {
    stream.async_read_some(asio::buffer(*sink),
                           [this, c, sink, total](error_code ec, std::size_t n) {
                             if (!c->open) return;
                             if (ec) return Close(c);
                             Drain(c, sink, total + n);
                           });
  });
}

std::pair<error_code, std::size_t> HttpServer::Impl::Await(std::function<void(Completion)> start) {
  using Outcome = std::pair<error_code, std::size_t>;
  auto result = std::make_shared<std::promise<Outcome>>();
  auto future = result->get_future();
  asio::post(io, [start = std::move(start), result] {
    start([result](error_code ec, std::size_t n) { result->set_value({ec, n}); });
  });
  return future.get();
}

void HttpServer::Impl::Stream(const ConnectionPtr& c, ServerResponse& res, unsigned version) {
  const int status = ValidStatus(res.status);
  // No length: the body is whatever comes until the connection closes.
  http::response<http::empty_body> head{static_cast<http::status>(status), version};
  head.reason(ReasonFor(status));
  PutHeaders(head, res.headers);
  head.erase(http::field::content_length);
  head.erase(http::field::transfer_encoding);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{head};
  auto [ec, n] = Await([&](Completion done) {
    Io(*c, [&](auto& stream) { http::async_write_header(stream, serializer, std::move(done)); });
  });
  if (ec) return;

  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto watch = std::make_shared<PeerWatch>();
  watch->c = c;
  watch->gone = gone;
  asio::post(io, [watch] { watch->Read(); });
  SocketStreamWriter writer(*this, c, gone);
  res.stream(writer);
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

void HttpServer::Impl::StopGracefully(std::chrono::milliseconds grace) {
  draining.store(true);
  const auto deadline = Clock::now() + grace;
  for (bool first = true;; first = false) {
    // Counted on the I/O thread, which alone touches the connections. The
    // first round closes the listener and every connection that has no
    // complete request; the others close once their answer is written.
    auto open = std::make_shared<std::promise<std::size_t>>();
    auto count = open->get_future();
    asio::post(io, [this, open, first] {
      if (first) {
        error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
        std::vector<ConnectionPtr> idle;
        for (Connection* c : waiting) idle.push_back(*c->inAll);
        for (const ConnectionPtr& c : idle) Close(c);
      }
      open->set_value(connections.size());
    });
    if (stopped.load() || count.get() == 0 || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
}

void HttpServer::Impl::Shutdown() {
  Stop();
  {
    std::lock_guard lock(workersMu);
    quitting = true;
  }
  taskReady.notify_all();
  for (;;) {
    std::list<Worker> all;
    {
      std::lock_guard lock(workersMu);
      all.swap(workers);
    }
    if (all.empty()) break;
    all.clear();  // joins every worker, handlers still running included
  }
  io.stop();
  if (ioThread.joinable()) ioThread.join();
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

const std::shared_ptr<ServerTls>& HttpServer::Tls() const { return impl_->options.tls; }

void HttpServer::Stop() { impl_->Stop(); }

void HttpServer::StopGracefully(std::chrono::milliseconds grace) { impl_->StopGracefully(grace); }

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

// The reads are those of WaitForRequest, ReadHeader and ReadBody.
std::vector<ParsedRequest> ParseRequests(std::string_view bytes, const ServerOptions& options) {
  SentBytes peer(bytes);
  beast::flat_buffer buffer;
  std::vector<ParsedRequest> out;
  for (;;) {
    ParsedRequest& p = out.emplace_back();
    error_code ec;
    if (buffer.size() == 0) {
      const std::size_t n = peer.read_some(buffer.prepare(kFirstRead), ec);
      if (ec) return out;
      buffer.commit(n);
    }
    RequestParser parser;
    Limit(parser, options);
    http::read_header(peer, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      p.continued = WantsContinue(parser);
      while (!ec && !parser.is_done()) http::read_some(peer, buffer, parser, ec);
    }
    p.version = AnswerVersion(parser);
    if (ec) {
      p.status = RefusalFor(ec);
      if (p.status != 0) p.outcome = ParsedRequest::Outcome::Refused;
      return out;
    }
    p.outcome = ParsedRequest::Outcome::Request;
    const bool keepAlive = parser.get().keep_alive();
    p.request = RequestFrom(parser.get());
    if (!keepAlive) return out;
  }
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
