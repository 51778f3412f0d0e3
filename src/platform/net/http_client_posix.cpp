// The HTTP client on Linux: HTTP/1.1 over a socket of our own, TLS by Mbed TLS,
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
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "platform/handle_posix.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/http_redirect.hpp"
#include "platform/process/stop_signal.hpp"
#include "platform/session/env.hpp"

namespace corvane::platform {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// A variable of the environment; an empty one counts as unset.
std::optional<std::string> Variable(const char* name) {
  std::optional<std::string> v = GetEnv(name);
  if (v && v->empty()) return std::nullopt;
  return v;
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

// The system's trusted certificates that issued one of a server's chain. The
// store is read one certificate at a time and only the matching ones are kept:
// the whole bundle parsed at once would leave its megabyte in the heap of a
// program that may run all day.
class TrustStore {
 public:
  explicit TrustStore(const mbedtls_x509_crt* chain) {
    mbedtls_x509_crt_init(&found_);
    for (const mbedtls_x509_crt* c = chain; c != nullptr; c = c->next) {
      issuers_.emplace_back(reinterpret_cast<const char*>(c->issuer_raw.p), c->issuer_raw.len);
    }
  }
  ~TrustStore() { mbedtls_x509_crt_free(&found_); }
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Reads the bundle SSL_CERT_FILE names, else the folder SSL_CERT_DIR names
  // (the variables OpenSSL-based programs read), else the first bundle found
  // where distributions keep theirs, else the usual folder. False when the
  // store holds no certificate at all.
  bool Load() {
    static constexpr const char* kBundles[] = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS
        "/etc/ssl/ca-bundle.pem",                             // openSUSE
        "/etc/ssl/cert.pem",                                  // Alpine
    };
    const std::optional<std::string> file = Variable("SSL_CERT_FILE");
    const std::optional<std::string> dir = Variable("SSL_CERT_DIR");
    // A file that is unreadable or holds no certificate counts as empty, as
    // does a missing folder.
    if (file) ReadBundle(*file);
    if (seen_ == 0 && dir) ReadFolder(*dir);
    if (!file && !dir) {
      for (const char* bundle : kBundles) {
        ReadBundle(bundle);
        if (seen_ > 0) break;
      }
      if (seen_ == 0) ReadFolder("/etc/ssl/certs");
    }
    return seen_ > 0;
  }

  // The issuers found; empty (version 0) when none.
  mbedtls_x509_crt* Issuers() { return &found_; }

 private:
  void ReadFolder(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_regular_file(ec)) ReadBundle(entry.path().string());
    }
  }

  // Every PEM certificate of the file, one at a time. The file is mapped, not
  // read into the heap.
  void ReadBundle(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
    const auto size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) return;
    const std::string_view text(static_cast<const char*>(map), size);
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
      const size_t end = text.find(kEnd, at);
      if (end == std::string_view::npos) break;
      // The PEM parser wants the text's terminating NUL within the length.
      const std::string pem(text.substr(at, end + kEnd.size() - at));
      at = end + kEnd.size();
      Keep(pem);
    }
    ::munmap(map, size);
  }

  // Keeps one PEM certificate when it issued one of the chain's.
  void Keep(const std::string& pem) {
    mbedtls_x509_crt one;
    mbedtls_x509_crt_init(&one);
    const auto* bytes = reinterpret_cast<const unsigned char*>(pem.c_str());
    if (mbedtls_x509_crt_parse(&one, bytes, pem.size() + 1) == 0) {
      ++seen_;
      const std::string_view subject(reinterpret_cast<const char*>(one.subject_raw.p),
                                     one.subject_raw.len);
      for (const std::string& issuer : issuers_) {
        if (issuer == subject) {
          (void)mbedtls_x509_crt_parse(&found_, bytes, pem.size() + 1);
          break;
        }
      }
    }
    mbedtls_x509_crt_free(&one);
  }

  std::vector<std::string> issuers_;
  mbedtls_x509_crt found_;
  int seen_ = 0;  // certificates read, matching or not
};

std::string TlsText(int code) {
  char text[160];
  mbedtls_strerror(code, text, sizeof text);
  return text;
}

// The one check Mbed TLS leaves to us: a server reached by its IP address must
// name that address (`address`, in binary) among its certificate's
// alternative names.
int CheckAddress(void* address, mbedtls_x509_crt* cert, int depth, uint32_t* flags) {
  if (depth != 0) return 0;
  const auto& want = *static_cast<const std::string*>(address);
  for (const mbedtls_x509_sequence* n = &cert->subject_alt_names; n != nullptr; n = n->next) {
    if (n->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7) && n->buf.len == want.size() &&
        std::memcmp(n->buf.p, want.data(), want.size()) == 0) {
      return 0;
    }
  }
  *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
  return 0;
}

// A TLS session over a connection's socket, its settings its own.
struct TlsSession {
  TlsSession() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&random);
    mbedtls_ssl_config_init(&config);
    mbedtls_ssl_init(&ssl);
  }
  ~TlsSession() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
    mbedtls_ctr_drbg_free(&random);
    mbedtls_entropy_free(&entropy);
  }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context random;
  mbedtls_ssl_config config;
  mbedtls_ssl_context ssl;
};

// TLS 1.2 (Debian 12's Mbed TLS speaks no 1.3), with forward secrecy and
// authenticated encryption only.
constexpr int kSuites[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    0,
};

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
  static int TlsSend(void* wire, const unsigned char* data, size_t size);
  static int TlsRecv(void* wire, unsigned char* buf, size_t size);

  Clock::time_point deadline_;
  int cancelFd_;
  Fd fd_;
  std::unique_ptr<TlsSession> tls_;
  int tlsErrno_ = 0;  // errno of the socket call that failed under TLS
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

// The socket as TLS reads and writes it: never blocking, a full socket or an
// empty one reported as "want" so that TlsWait polls with the call's deadline.
int Wire::TlsSend(void* wire, const unsigned char* data, size_t size) {
  auto* self = static_cast<Wire*>(wire);
  ssize_t n = ::send(self->fd_.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  self->tlsErrno_ = errno;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int Wire::TlsRecv(void* wire, unsigned char* buf, size_t size) {
  auto* self = static_cast<Wire*>(wire);
  ssize_t n = ::recv(self->fd_.get(), buf, size, MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  self->tlsErrno_ = errno;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

// Waits as TLS asks after a call returned `result` (negative).
Status Wire::TlsWait(int result, std::string_view what) {
  switch (result) {
    case MBEDTLS_ERR_SSL_WANT_READ:
      return Wait(POLLIN);
    case MBEDTLS_ERR_SSL_WANT_WRITE:
      return Wait(POLLOUT);
    case MBEDTLS_ERR_NET_SEND_FAILED:
    case MBEDTLS_ERR_NET_RECV_FAILED:
      return Fail(std::string(what) + ": " + std::strerror(tlsErrno_));
    case MBEDTLS_ERR_SSL_CONN_EOF:
      return Fail(std::string(what) + ": connection closed");
    default:
      return Fail(std::string(what) + ": " + TlsText(result));
  }
}

Status Wire::StartTls(const std::string& host) {
  tls_ = std::make_unique<TlsSession>();
  TlsSession& t = *tls_;
  static constexpr unsigned char kName[] = "corvane http client";
  if (int rc = mbedtls_ctr_drbg_seed(&t.random, mbedtls_entropy_func, &t.entropy, kName,
                                     sizeof kName - 1);
      rc != 0) {
    return Fail("TLS: " + TlsText(rc));
  }
  if (int rc =
          mbedtls_ssl_config_defaults(&t.config, MBEDTLS_SSL_IS_CLIENT,
                                      MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
      rc != 0) {
    return Fail("TLS: " + TlsText(rc));
  }
  mbedtls_ssl_conf_min_version(&t.config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_ciphersuites(&t.config, kSuites);
  // The handshake checks the certificate's use and key and that the server
  // holds that key; the chain, its issuer and the name are checked once the
  // chain is known (TrustStore), before anything is sent.
  mbedtls_ssl_conf_authmode(&t.config, MBEDTLS_SSL_VERIFY_OPTIONAL);
  mbedtls_ssl_conf_rng(&t.config, mbedtls_ctr_drbg_random, &t.random);
  if (int rc = mbedtls_ssl_setup(&t.ssl, &t.config); rc != 0) return Fail("TLS: " + TlsText(rc));
  // A host name is sent (SNI); an address is not.
  std::string address;  // binary, when the host is an IP address
  in6_addr ip6;
  in_addr ip4;
  if (::inet_pton(AF_INET, host.c_str(), &ip4) == 1) {
    address.assign(reinterpret_cast<const char*>(&ip4), sizeof ip4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &ip6) == 1) {
    address.assign(reinterpret_cast<const char*>(&ip6), sizeof ip6);
  } else if (int rc = mbedtls_ssl_set_hostname(&t.ssl, host.c_str()); rc != 0) {
    return Fail("TLS: " + TlsText(rc));
  }
  mbedtls_ssl_set_bio(&t.ssl, this, TlsSend, TlsRecv, nullptr);
  for (;;) {
    int rc = mbedtls_ssl_handshake(&t.ssl);
    if (rc == 0) break;
    if (Status st = TlsWait(rc, "TLS handshake"); !st) return st;
  }
  const mbedtls_x509_crt* chain = mbedtls_ssl_get_peer_cert(&t.ssl);
  if (chain == nullptr) return Fail("TLS: the server sent no certificate");
  TrustStore store(chain);
  if (!store.Load()) return Fail("TLS: no trusted certificates were found");
  uint32_t flags = mbedtls_ssl_get_verify_result(&t.ssl) & ~MBEDTLS_X509_BADCERT_NOT_TRUSTED;
  uint32_t trust = 0;
  const int rc = mbedtls_x509_crt_verify(const_cast<mbedtls_x509_crt*>(chain), store.Issuers(),
                                         nullptr, address.empty() ? host.c_str() : nullptr, &trust,
                                         address.empty() ? nullptr : CheckAddress, &address);
  if (rc != 0 && rc != MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) return Fail("TLS: " + TlsText(rc));
  flags |= trust;
  if (flags == 0) return {};
  char why[512];
  mbedtls_x509_crt_verify_info(why, sizeof why, "", flags);
  std::string text = why;  // one line per reason
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "; ");
  return Fail("TLS: the server's certificate is not trusted: " + text);
}

Status Wire::Write(std::string_view data) {
  while (!data.empty()) {
    if (tls_) {
      int rc = mbedtls_ssl_write(&tls_->ssl, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size());
      if (rc >= 0) {
        data.remove_prefix(static_cast<size_t>(rc));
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
    if (tls_) {
      int rc = mbedtls_ssl_read(&tls_->ssl, reinterpret_cast<unsigned char*>(buf), max);
      if (rc >= 0) return static_cast<std::size_t>(rc);
      // A peer that closes without saying so ends the answer too: its framing
      // tells a whole answer from a cut one.
      if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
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
