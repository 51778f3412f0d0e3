// The HTTP client on Linux: HTTP/1.1 over a socket of our own, TLS by OpenSSL,
// answers read by Boost.Beast's parser. Each hop opens its own connection and
// closes it after the answer. Every wait is one poll on the socket and, when
// the call can be cancelled, on an eventfd that the stop callback signals,
// against the call's one deadline: a stopped call ends at once. Redirects are
// followed by Send (http_redirect.hpp), as on Windows.
//
// Proxies come from the usual variables: http_proxy for http (the upper-case
// form is ignored there, as a web server's environment can set it from a
// request's "Proxy:" field), https_proxy / HTTPS_PROXY for https, all_proxy /
// ALL_PROXY for both, and no_proxy / NO_PROXY ("*", host names and domain
// suffixes) for the exceptions. Loopback peers are never proxied. Only http
// proxies are spoken: plain requests carry the absolute address, https goes
// through a CONNECT tunnel.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "platform/handle_posix.hpp"
#include "platform/http_client.hpp"
#include "platform/http_redirect.hpp"
#include "platform/stop_signal.hpp"

namespace corvane::platform {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

std::optional<std::string> Variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Whether no_proxy (or NO_PROXY) names the host: "*", the host itself, or a
// domain it lies in (with or without the leading dot).
bool Excepted(std::string_view host) {
  std::optional<std::string> list = Variable("no_proxy");
  if (!list) list = Variable("NO_PROXY");
  if (!list) return false;
  std::string_view rest = *list;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (EqualFoldAscii(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        EqualFoldAscii(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// The proxy for the address, if any; an unusable proxy setting is an error.
Result<std::optional<HttpAddress>> ProxyFor(const HttpAddress& to, bool useProxy) {
  if (!useProxy || IsLoopbackHost(to.host) || Excepted(to.host)) return std::nullopt;
  std::optional<std::string> setting = to.tls ? Variable("https_proxy") : Variable("http_proxy");
  if (!setting && to.tls) setting = Variable("HTTPS_PROXY");
  if (!setting) setting = Variable("all_proxy");
  if (!setting) setting = Variable("ALL_PROXY");
  if (!setting) return std::nullopt;
  Result<HttpAddress> proxy = ParseHttpAddress(*setting, "http", 1080);
  if (!proxy) return Fail("proxy \"" + *setting + "\": " + proxy.error().Text());
  if (proxy->tls) return Fail("proxy \"" + *setting + "\": only http:// proxies are supported");
  return std::optional<HttpAddress>(std::move(*proxy));
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

std::string OpenSslText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// One connection of one call: its socket, TLS once started, and every wait
// bounded by the call's deadline and cut short by its cancel descriptor.
class Wire {
 public:
  Wire(Clock::time_point deadline, int cancelFd) : deadline_(deadline), cancelFd_(cancelFd) {}

  Status Connect(const std::string& host, int port);
  Status StartTls(const std::string& host);
  Status Write(std::string_view data);
  // Up to `max` bytes as soon as any arrive; 0 when the peer has closed.
  Result<std::size_t> Read(char* buf, std::size_t max);

 private:
  Status Wait(short events);
  Status ConnectOne(const addrinfo& ai);
  Status TlsWait(int result, std::string_view what);

  Clock::time_point deadline_;
  int cancelFd_;
  Fd fd_;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
};

Status Wire::Wait(short events) {
  pollfd fds[2] = {{fd_.get(), events, 0}, {cancelFd_, POLLIN, 0}};
  const nfds_t count = cancelFd_ >= 0 ? 2 : 1;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return Fail("time-out", ErrorKind::Timeout);
    int n = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("poll: ") + std::strerror(errno));
    if (count == 2 && fds[1].revents != 0) return Fail("cancelled", ErrorKind::Cancelled);
    if (n > 0) return {};
  }
}

Status Wire::ConnectOne(const addrinfo& ai) {
  fd_.reset(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd_) return Fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd_.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Fail(std::strerror(errno));
    if (Status st = Wait(POLLOUT); !st) return st;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(std::strerror(err));
  }
  int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

Status Wire::Connect(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return Fail("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  Status last = Fail("no address for " + host);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    last = ConnectOne(*ai);
    if (last || last.error().Is(ErrorKind::Timeout) || last.error().Is(ErrorKind::Cancelled)) {
      return last;
    }
  }
  return Fail("connect to " + host + ":" + service + ": " + last.error().Text());
}

// Waits as OpenSSL asks after a non-blocking call returned `result`.
Status Wire::TlsWait(int result, std::string_view what) {
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return Wait(POLLIN);
    case SSL_ERROR_WANT_WRITE:
      return Wait(POLLOUT);
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      return Fail(std::string(what) + ": " +
                  (errno != 0 ? std::strerror(errno) : "connection closed"));
    default:
      return Fail(std::string(what) + ": " + OpenSslText());
  }
}

Status Wire::StartTls(const std::string& host) {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return Fail("TLS: " + OpenSslText());
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  // The hashed certificate folder loads only the issuers a chain needs; a
  // bundle file is read whole, so it is used only when SSL_CERT_FILE names one.
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  SSL_CTX_load_verify_dir(ctx_.get(), dir != nullptr ? dir : X509_get_default_cert_dir());
  if (const char* file = std::getenv(X509_get_default_cert_file_env())) {
    SSL_CTX_load_verify_file(ctx_.get(), file);
  }
  ERR_clear_error();
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) return Fail("TLS: " + OpenSslText());
  in6_addr ip6;
  in_addr ip4;
  const bool literal = ::inet_pton(AF_INET, host.c_str(), &ip4) == 1 ||
                       ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    SSL_set1_host(ssl_.get(), host.c_str());
  }
  for (;;) {
    int rc = SSL_connect(ssl_.get());
    if (rc == 1) return {};
    if (long verify = SSL_get_verify_result(ssl_.get()); verify != X509_V_OK) {
      ERR_clear_error();
      return Fail(std::string("TLS: the server's certificate is not trusted: ") +
                  X509_verify_cert_error_string(verify));
    }
    if (Status st = TlsWait(rc, "TLS handshake"); !st) return st;
  }
}

Status Wire::Write(std::string_view data) {
  while (!data.empty()) {
    if (ssl_) {
      size_t wrote = 0;
      int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &wrote);
      if (rc == 1) {
        data.remove_prefix(wrote);
      } else if (Status st = TlsWait(rc, "write"); !st) {
        return st;
      }
      continue;
    }
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status st = Wait(POLLOUT); !st) return st;
    } else if (errno != EINTR) {
      return Fail(std::string("write: ") + std::strerror(errno));
    }
  }
  return {};
}

Result<std::size_t> Wire::Read(char* buf, std::size_t max) {
  for (;;) {
    if (ssl_) {
      size_t got = 0;
      int rc = SSL_read_ex(ssl_.get(), buf, max, &got);
      if (rc == 1) return got;
      if (SSL_get_error(ssl_.get(), rc) == SSL_ERROR_ZERO_RETURN) return 0;
      if (Status st = TlsWait(rc, "read"); !st) return Fail(st.error());
      continue;
    }
    ssize_t n = ::recv(fd_.get(), buf, max, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status st = Wait(POLLIN); !st) return Fail(st.error());
    } else if (errno != EINTR) {
      return Fail(std::string("read: ") + std::strerror(errno));
    }
  }
}

// Reads one answer into an HttpResponse: status, fields, and the body up to
// the cap; what lies past the cap is taken and dropped.
class AnswerParser : public http::basic_parser<false> {
 public:
  AnswerParser(HttpResponse& out, std::size_t maxBody) : out_(out), maxBody_(maxBody) {
    header_limit(kHeaderLimit);
    // The cap is ours (the rest is dropped, not refused). No limit is the
    // largest one: Boost 1.74 compares a length with an empty limit as larger.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
  }

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(http::verb, sv, sv, int, boost::beast::error_code&) override {}
  void on_response_impl(int code, sv reason, int, boost::beast::error_code&) override {
    out_ = HttpResponse{};
    out_.status = code;
    out_.statusText = StatusText(code, std::string_view(reason.data(), reason.size()));
  }
  void on_field_impl(http::field, sv name, sv value, boost::beast::error_code&) override {
    out_.headers.Add(std::string(name), std::string(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(sv body, boost::beast::error_code&) override {
    const std::size_t room = maxBody_ - out_.body.size();
    out_.body.append(body.data(), std::min(room, body.size()));
    if (body.size() > room) out_.truncated = true;
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, sv, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, boost::beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  HttpResponse& out_;
  std::size_t maxBody_;
};

// Reads the final answer (interim 1xx answers are passed over). `pending`
// holds what was read past a message. `noBody`: the answer to a HEAD or a
// CONNECT, whose header is all there is.
Result<HttpResponse> ReadAnswer(Wire& wire, std::size_t maxBody, bool noBody) {
  HttpResponse out;
  std::string pending;
  char chunk[kReadChunk];
  for (;;) {
    AnswerParser parser(out, maxBody);
    parser.skip(noBody);
    while (!parser.is_done() && !out.truncated) {
      while (!pending.empty() && !parser.is_done()) {
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        pending.erase(0, used);
        if (ec == http::error::need_more) break;
        if (ec) return Fail("malformed answer: " + ec.message());
        if (used == 0) break;
      }
      if (parser.is_done() || out.truncated) break;
      Result<std::size_t> got = wire.Read(chunk, sizeof chunk);
      if (!got) return Fail(got.error());
      if (*got == 0) {
        boost::beast::error_code ec;
        if (parser.got_some()) parser.put_eof(ec);
        if (!parser.got_some() || ec || !parser.is_done()) {
          return Fail(parser.got_some() ? "the connection closed before the answer was complete"
                                        : "the connection closed without an answer");
        }
        break;
      }
      pending.append(chunk, *got);
    }
    // 101 switches protocols, which nobody here asks for; it ends the answer.
    if (out.status >= 200 || out.status == 101 || out.truncated) return out;
  }
}

bool ValidFieldText(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string BasicCredentials(std::string_view userInfo) {
  return "Basic " + base64::Encode(PercentDecode(userInfo));
}

Result<std::string> RequestText(const HttpRequest& hop, const HttpAddress& to,
                                const std::optional<HttpAddress>& plainProxy) {
  const std::string& m = hop.method;
  if (m.empty() || m.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail("the method \"" + m + "\" is not valid");
  }
  std::string text = m + " ";
  text += plainProxy ? (to.tls ? "https://" : "http://") + to.authority + to.target : to.target;
  text += " HTTP/1.1\r\n";
  if (!hop.headers.Has("Host")) text += "Host: " + to.authority + "\r\n";
  for (const auto& [name, value] : hop.headers.Fields()) {
    if (name.empty() || name.find_first_of(" \t:\r\n") != std::string::npos ||
        !ValidFieldText(value)) {
      return Fail("the header field \"" + name + "\" is not valid");
    }
    text += name + ": " + value + "\r\n";
  }
  if (!hop.headers.Has("Accept")) text += "Accept: */*\r\n";
  if (hop.body) {
    text += "Content-Length: " + std::to_string(hop.body->size()) + "\r\n";
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    text += "Content-Length: 0\r\n";
  }
  if (plainProxy && !plainProxy->userInfo.empty()) {
    text += "Proxy-Authorization: " + BasicCredentials(plainProxy->userInfo) + "\r\n";
  }
  text += "Connection: close\r\n\r\n";
  if (hop.body) text += *hop.body;
  return text;
}

// Asks the proxy for a tunnel to the address.
Status OpenTunnel(Wire& wire, const HttpAddress& to, const HttpAddress& proxy) {
  const std::string hostPort =
      (to.host.find(':') != std::string::npos ? "[" + to.host + "]" : to.host) + ":" +
      std::to_string(to.port);
  std::string text = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  if (!proxy.userInfo.empty()) {
    text += "Proxy-Authorization: " + BasicCredentials(proxy.userInfo) + "\r\n";
  }
  text += "\r\n";
  if (Status st = wire.Write(text); !st) return st;
  Result<HttpResponse> answer = ReadAnswer(wire, 0, true);
  if (!answer) return Fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return Fail("the proxy refused the tunnel: " + answer->statusText);
  }
  return {};
}

// One request and its answer on a connection of its own.
Result<HttpResponse> SendHop(const HttpRequest& hop, const HttpClientOptions& options,
                             Clock::time_point deadline, int cancelFd) {
  Result<HttpAddress> to = ParseHttpAddress(hop.url);
  if (!to) return Fail(to.error());
  Result<std::optional<HttpAddress>> proxy = ProxyFor(*to, options.useProxy);
  if (!proxy) return Fail(proxy.error());
  const std::optional<HttpAddress> plainProxy = *proxy && !to->tls ? *proxy : std::nullopt;
  Result<std::string> text = RequestText(hop, *to, plainProxy);
  if (!text) return Fail(text.error());

  Wire wire(deadline, cancelFd);
  const HttpAddress& first = *proxy ? **proxy : *to;
  if (Status st = wire.Connect(first.host, first.port); !st) return Fail(st.error());
  if (*proxy && to->tls) {
    if (Status st = OpenTunnel(wire, *to, **proxy); !st) return Fail(st.error());
  }
  if (to->tls) {
    if (Status st = wire.StartTls(to->host); !st) return Fail(st.error());
  }
  if (Status st = wire.Write(*text); !st) return Fail(st.error());
  return ReadAnswer(wire, options.maxBody, hop.method == "HEAD");
}

}  // namespace

Result<HttpResponse> HttpClient::Send(const HttpRequest& request) const {
  const auto deadline = Clock::now() + options_.timeout;
  const StopSignal cancel(options_.stop);
  HttpRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    if (options_.stop.stop_requested()) {
      return Fail(TransportErrorPrefix(hop.method, hop.url) + ": cancelled", ErrorKind::Cancelled);
    }
    if (Clock::now() >= deadline) {
      return Fail(TransportErrorPrefix(hop.method, hop.url) + ": time-out before the request",
                  ErrorKind::Timeout);
    }
    Result<HttpResponse> answer = SendHop(hop, options_, deadline, cancel.Get());
    if (!answer) {
      return Fail(TransportErrorPrefix(hop.method, hop.url) + ": " + answer.error().Text(),
                  answer.error().Kind());
    }
    const std::string* location = answer->headers.Get("Location");
    if (options_.maxRedirects <= 0 || !IsRedirectStatus(answer->status) || !location) {
      return std::move(*answer);
    }
    std::string next = ResolveLocation(hop.url, *location);
    if (redirects >= options_.maxRedirects) {
      return Fail(TransportErrorPrefix(hop.method, next) + ": stopped after " +
                  std::to_string(options_.maxRedirects) + " redirects");
    }
    Result<HttpRequest> following = RedirectRequest(hop, answer->status, next);
    if (!following)
      return Fail(TransportErrorPrefix(hop.method, next) + ": " + following.error().Text());
    hop = std::move(*following);
  }
}

}  // namespace corvane::platform
