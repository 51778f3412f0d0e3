// The HTTP client on Linux: HTTP/1.1 over a socket of our own, TLS by the
// system's OpenSSL, answers read by Boost.Beast's parser. Each hop opens its
// own connection and closes it after the answer; a TLS session is resumed on
// the next connection to the same server, so a heartbeat costs no full
// handshake. Every wait is one poll on the socket and, when the call can be
// cancelled, on an eventfd that the stop callback signals, against the call's
// one deadline: a stopped call ends at once. Redirects are followed by Send
// (http_redirect.hpp), as on Windows.
//
// Proxies come from the usual variables: http_proxy for http (the upper-case
// form is ignored there, as a web server's environment can set it from a
// request's "Proxy:" field), https_proxy / HTTPS_PROXY for https, all_proxy /
// ALL_PROXY for both, and no_proxy / NO_PROXY ("*", host names and domain
// suffixes) for the exceptions. Loopback peers are never proxied. Only http
// proxies are spoken: plain requests carry the absolute address, https goes
// through a CONNECT tunnel.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "platform/handle_posix.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/http_redirect.hpp"
#include "platform/net/resolver_posix.hpp"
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

// ---- TLS ------------------------------------------------------------------
//
// One client context for the process (protocol versions, ciphers, the
// session cache) and one trust store, each made at first use and kept:
// OpenSSL 3 spends about as much CPU making a context as on a resumed
// handshake, and more reading a certificate file (TrustCache).

// A session is resumed for at most this long after the full handshake that
// checked the server's certificate; then the chain, name and trust are
// checked again.
constexpr auto kSessionLife = std::chrono::hours(1);
// Sessions of this many servers are kept at most.
constexpr std::size_t kSessionsKept = 16;

// What a connection tells the session callback: which server it reached under
// which trust, when a resumed session was first checked, and the depth of
// the first certificate the library refused.
struct TlsLink {
  std::string key;
  std::optional<Clock::time_point> offeredCheckedAt;
  int refusedDepth = -1;
};

struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct SessionFree {
  void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

class TlsClient {
 public:
  // The process's client; nullptr when OpenSSL could not make one.
  static TlsClient* Get() {
    // Never destroyed: a call may still be finishing on another thread while
    // the process exits, and OpenSSL cleans up after itself at exit.
    static TlsClient* client = [] {
      auto* c = new TlsClient();
      if (c->ctx_ != nullptr && c->socket_ != nullptr) return c;
      delete c;
      return static_cast<TlsClient*>(nullptr);
    }();
    return client;
  }

  SSL_CTX* Context() const { return ctx_; }
  BIO_METHOD* Socket() const { return socket_; }

  // A session to offer the server under `key`, with the time its chain was
  // checked. TLS 1.3 tickets are handed out once (a ticket shown twice lets
  // an observer link the connections); a TLS 1.2 session stays for reuse.
  SessionPtr Take(const std::string& key, Clock::time_point& checkedAt) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    SSL_SESSION* s = it->second.session.get();
    if (Clock::now() - it->second.checkedAt >= kSessionLife || !SSL_SESSION_is_resumable(s)) {
      sessions_.erase(it);
      return nullptr;
    }
    checkedAt = it->second.checkedAt;
    if (SSL_SESSION_get_protocol_version(s) == TLS1_3_VERSION) {
      SessionPtr taken = std::move(it->second.session);
      sessions_.erase(it);
      return taken;
    }
    SSL_SESSION_up_ref(s);
    return SessionPtr(s);
  }

  void Keep(const std::string& key, SessionPtr session, Clock::time_point checkedAt) {
    std::lock_guard lock(mu_);
    if (sessions_.size() >= kSessionsKept && !sessions_.contains(key)) {
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
        return a.second.checkedAt < b.second.checkedAt;
      });
      sessions_.erase(oldest);
    }
    sessions_[key] = Kept{std::move(session), checkedAt};
  }

 private:
  TlsClient();
  ~TlsClient() {
    SSL_CTX_free(ctx_);
    BIO_meth_free(socket_);
  }

  // The session a handshake made, or a TLS 1.3 ticket read after it. Only
  // connections whose certificate the library accepted get this far.
  static int OnNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* link = static_cast<TlsLink*>(SSL_get_app_data(ssl));
    TlsClient* self = Get();
    if (link == nullptr || self == nullptr) return 0;
    const Clock::time_point checkedAt =
        SSL_session_reused(ssl) && link->offeredCheckedAt ? *link->offeredCheckedAt : Clock::now();
    self->Keep(link->key, SessionPtr(session), checkedAt);
    return 1;  // the reference is ours now
  }

  static int SocketWrite(BIO* bio, const char* data, int size);
  static int SocketRead(BIO* bio, char* buf, int size);
  static long SocketCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  struct Kept {
    SessionPtr session;
    Clock::time_point checkedAt;
  };

  SSL_CTX* ctx_ = nullptr;
  BIO_METHOD* socket_ = nullptr;
  std::mutex mu_;
  std::map<std::string, Kept> sessions_;
};

TlsClient::TlsClient() {
  // OpenSSL's tables of error texts would stay resident in every agent (a
  // third of a megabyte of the library's pages, and its heap): the errors a
  // user meets are worded here instead. This holds for the whole process, so
  // it is decided before anything else of OpenSSL runs, when TLS is first used.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return;
  // TLS 1.2 and 1.3, forward secrecy and authenticated encryption only, at
  // the security level that refuses short keys and SHA-1 signatures.
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
  SSL_CTX_set_security_level(ctx_, 2);
  SSL_CTX_set_cipher_list(ctx_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_ciphersuites(ctx_,
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  // A peer that closes without close_notify ends the answer too: its framing
  // tells a whole answer from a cut one.
  SSL_CTX_set_options(
      ctx_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Sessions go to our cache only, keyed by server and trust (Take/Keep).
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx_, OnNewSession);

  // The socket as TLS reads and writes it: never blocking (a full or empty
  // socket is a retry that Wire waits out with the call's deadline), and no
  // SIGPIPE when the peer has gone.
  socket_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane socket");
  if (socket_ == nullptr) return;
  BIO_meth_set_write(socket_, SocketWrite);
  BIO_meth_set_read(socket_, SocketRead);
  BIO_meth_set_ctrl(socket_, SocketCtrl);
}

int SocketOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

bool Transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int TlsClient::SocketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(SocketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && Transient(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int TlsClient::SocketRead(BIO* bio, char* buf, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(SocketOf(bio), buf, static_cast<size_t>(size), 0);
  if (n < 0 && Transient(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// Trust as OpenSSL-based programs read it: SSL_CERT_FILE (a bundle) and
// SSL_CERT_DIR (hashed folders, ':' between several) when either is set (an
// empty one counts as unset), each unset one then at OpenSSL's default place;
// else only the system's hashed folder, where the library opens just the
// issuers a chain names (the bundle beside it, read whole, would keep its
// megabyte parsed in the heap of a program that runs all day).
struct Trust {
  std::optional<std::string> file = Variable("SSL_CERT_FILE");
  std::optional<std::string> dir = Variable("SSL_CERT_DIR");

  // Sessions are resumed only under the trust that checked them.
  std::string Key() const { return (file ? "f" + *file : "-") + '\n' + (dir ? "d" + *dir : "-"); }

  X509_STORE* Store() const {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    if (file || dir) {
      X509_STORE_set_default_paths(store);
    } else {
      X509_STORE_load_path(store, X509_get_default_cert_dir());
    }
    ERR_clear_error();  // a missing file or folder is an empty one
    return store;
  }
};

// The trust settings and their files are read again after this long, so a
// long-running agent notices an updated store.
constexpr auto kTrustLife = std::chrono::hours(1);

// The process's trust store, made when a call first needs it under the
// current settings and kept until they change or it is kTrustLife old:
// OpenSSL 3.0 takes over half a millisecond to read a file of one
// certificate (tens of milliseconds for a distribution's bundle), which every
// heartbeat would otherwise pay again. Folders are looked up lazily, and only
// the issuers a chain named are kept.
class TrustCache {
 public:
  // A reference of the caller's own to the store; nullptr when out of memory.
  static X509_STORE* For(const Trust& trust) {
    static TrustCache* cache = new TrustCache();  // never destroyed, as TlsClient
    return cache->Get(trust);
  }

 private:
  X509_STORE* Get(const Trust& trust) {
    const std::string key = trust.Key();
    {
      std::lock_guard lock(mu_);
      if (store_ != nullptr && key_ == key && Clock::now() - madeAt_ < kTrustLife) {
        X509_STORE_up_ref(store_);
        return store_;
      }
    }
    X509_STORE* made = trust.Store();  // outside the lock: reading may take a while
    if (made == nullptr) return nullptr;
    std::lock_guard lock(mu_);
    X509_STORE_free(store_);
    store_ = made;
    key_ = key;
    madeAt_ = Clock::now();
    X509_STORE_up_ref(store_);
    return store_;
  }

  std::mutex mu_;
  X509_STORE* store_ = nullptr;
  std::string key_;
  Clock::time_point madeAt_;
};

// Records the depth of the first certificate refused, for the error's words.
int NoteRefusal(int ok, X509_STORE_CTX* store) {
  if (ok == 0) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* link = ssl != nullptr ? static_cast<TlsLink*>(SSL_get_app_data(ssl)) : nullptr;
    if (link != nullptr && link->refusedDepth < 0) {
      link->refusedDepth = X509_STORE_CTX_get_error_depth(store);
    }
  }
  return ok;
}

// The library's verdict on the server's chain in plain words.
std::string CertificateRefusal(long code, int depth, const std::string& host) {
  const std::string whose = depth > 0 ? "the certificate of an authority in the server's chain"
                                      : "the server's certificate";
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return whose + " has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return whose + " is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return "the server's certificate is not for the name " + host;
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the server's certificate is not for the address " + host;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return "the server's certificate was not issued by an authority this machine trusts";
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return whose + " has a key or signature too weak to trust";
    case X509_V_ERR_INVALID_PURPOSE:
      return whose + " is not meant for a TLS server";
    default:
      return whose + " is not trusted: " + X509_verify_cert_error_string(code);
  }
}

// Why the library ended the session, from its error queue, in plain words.
// Its own table of error texts is never loaded (see TlsClient): a received
// alert is named by libssl's alert names, anything else by its code, which
// `openssl errstr` explains.
std::string ProtocolFailure() {
  const unsigned long e = ERR_peek_error();
  const int reason = ERR_GET_REASON(e);
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    switch (reason) {
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
        return "the server speaks no TLS version this client accepts (1.2, 1.3)";
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
        return "the server does not speak TLS on this port";
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      case SSL_R_WRONG_CIPHER_RETURNED:
      case SSL_R_NO_SHARED_CIPHER:
        return "the server offers no cipher this client accepts (forward secrecy and "
               "authenticated encryption only)";
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return "the server closed the connection";
      default:
        break;
    }
    if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      return std::string("the server ended the session with the alert \"") +
             SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET) + "\"";
    }
  }
  if (const char* text = ERR_reason_error_string(e)) return std::string("protocol error: ") + text;
  return "protocol error (OpenSSL error " + HexNumber8(static_cast<std::uint32_t>(e)) + ")";
}

// One connection of one call: its socket, TLS once started, and every wait
// bounded by the call's deadline and cut short by its cancel descriptor.
class Wire {
 public:
  Wire(Clock::time_point deadline, int cancelFd) : deadline_(deadline), cancelFd_(cancelFd) {}

  Status Connect(const std::string& host, int port);
  // TLS with the server `host` (a name or an address) on `port`, resuming
  // the session of an earlier connection to it when there is one.
  Status StartTls(const std::string& host, int port);
  Status Write(std::string_view data);
  // Up to `max` bytes as soon as any arrive; 0 when the peer has closed.
  Result<std::size_t> Read(char* buf, std::size_t max);
  // Ends TLS politely after a whole answer (close_notify), which also keeps
  // the session resumable.
  void Finish();

 private:
  Status Wait(short events);
  Status ConnectOne(const addrinfo& ai);
  // Waits as TLS asks after a call returned `rc` (<= 0); an error otherwise.
  Status TlsWait(int rc, std::string_view what);

  Clock::time_point deadline_;
  int cancelFd_;
  Fd fd_;
  TlsLink link_;  // read by the library's callbacks while ssl_ lives
  SslPtr ssl_;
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
  // Within the call's deadline and ended by its stop, whatever the name
  // servers do (resolver_posix.hpp).
  Result<AddrInfoList> list = ResolveStream(host, port, deadline_, cancelFd_);
  if (!list) return Fail(list.error());
  const std::string service = std::to_string(port);
  Status last = Fail("no address for " + host);
  for (const addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    last = ConnectOne(*ai);
    if (last || last.error().Is(ErrorKind::Timeout) || last.error().Is(ErrorKind::Cancelled)) {
      return last;
    }
  }
  return Fail("connect to " + host + ":" + service + ": " + last.error().Text());
}

Status Wire::TlsWait(int rc, std::string_view what) {
  const int sysErr = errno;
  switch (SSL_get_error(ssl_.get(), rc)) {
    case SSL_ERROR_WANT_READ:
      return Wait(POLLIN);
    case SSL_ERROR_WANT_WRITE:
      return Wait(POLLOUT);
    case SSL_ERROR_ZERO_RETURN:
      return Fail(std::string(what) + ": connection closed");
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        return Fail(std::string(what) + ": " +
                    (sysErr != 0 ? std::strerror(sysErr) : "connection closed"));
      }
      break;
    default:
      break;
  }
  return Fail(std::string(what) + ": " + ProtocolFailure());
}

Status Wire::StartTls(const std::string& host, int port) {
  TlsClient* client = TlsClient::Get();
  if (client == nullptr) return Fail("TLS: the library could not be set up");
  const Trust trust;
  ssl_.reset(SSL_new(client->Context()));
  BIO* bio = ssl_ ? BIO_new(client->Socket()) : nullptr;
  X509_STORE* store = bio != nullptr ? TrustCache::For(trust) : nullptr;
  if (store == nullptr) {
    BIO_free(bio);
    return Fail("TLS: out of memory");
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_.get())));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set0_verify_cert_store(ssl_.get(), store);

  // The chain, the name or address, and the dates are the library's to
  // check: a name only in a SAN entry (a common name alone is not taken) and
  // never a wildcard inside a label.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const bool address = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (!address) {
    // A name goes to the server too (SNI); an address does not.
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1) {
      return Fail("TLS: the host name \"" + host + "\" cannot be checked");
    }
  }
  SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, NoteRefusal);

  link_.key = host + ":" + std::to_string(port) + "\n" + trust.Key();
  Clock::time_point checkedAt;
  if (SessionPtr earlier = client->Take(link_.key, checkedAt)) {
    if (SSL_set_session(ssl_.get(), earlier.get()) == 1) link_.offeredCheckedAt = checkedAt;
  }
  SSL_set_app_data(ssl_.get(), &link_);

  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl_.get());
    if (rc == 1) return {};
    if (const long verdict = SSL_get_verify_result(ssl_.get()); verdict != X509_V_OK) {
      return Fail("TLS: " + CertificateRefusal(verdict, link_.refusedDepth, host));
    }
    if (Status st = TlsWait(rc, "TLS handshake"); !st) return st;
  }
}

Status Wire::Write(std::string_view data) {
  while (!data.empty()) {
    if (ssl_) {
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
      if (rc == 1) {
        data.remove_prefix(n);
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
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      const int rc = SSL_read_ex(ssl_.get(), buf, max, &n);
      if (rc == 1) return n;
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

void Wire::Finish() {
  if (!ssl_) return;
  ERR_clear_error();
  (void)SSL_shutdown(ssl_.get());  // one try: the socket closes next anyway
  ERR_clear_error();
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
  // The body's one buffer, sized once when the answer tells its length.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code&) override {
    if (length)
      out_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, maxBody_)));
  }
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
    if (Status st = wire.StartTls(to->host, to->port); !st) return Fail(st.error());
  }
  if (Status st = wire.Write(*text); !st) return Fail(st.error());
  Result<HttpResponse> answer =
      ReadAnswer(wire, hop.maxBody > 0 ? hop.maxBody : options.maxBody, hop.method == "HEAD");
  // An answer cut at the cap leaves the rest unread: the connection is dropped.
  if (answer && !answer->truncated) wire.Finish();
  return answer;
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
