// The Linux transport's own parts: the proxy variables of the environment
// (WinHTTP takes the system's settings instead), TLS with its certificate
// checks, and https through a proxy's CONNECT tunnel. The servers here are
// small ones of the test's own: a TLS server with a certificate made for the
// run, and a CONNECT proxy that forwards to it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files/fs.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/http_server.hpp"
#include "platform/session/env.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using ScopedEnv = testing::EnvGuard;

// Unsets every proxy variable for the test's lifetime.
void ClearProxyVariables(ScopedEnv& env) {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.Unset(v);
  }
}

HttpClientOptions Quick() {
  HttpClientOptions o;
  o.timeout = 5s;
  return o;
}

TEST(HttpClientPosix, ProxyVariablesDecideWhichHostsGoThroughTheProxy) {
  // The proxy is our own server: it answers with what it was asked for. A
  // request that does not go through it cannot resolve its .invalid host.
  auto proxy = HttpServer::Start({}, [](const ServerRequest& r) {
    const std::string* auth = r.headers.Get("Proxy-Authorization");
    return TextResponse(200, r.method + " " + r.target + (auth ? " " + *auth : ""));
  });
  ASSERT_TRUE(proxy) << proxy.error().Text();
  const std::string at = "127.0.0.1:" + std::to_string((*proxy)->Port());
  struct Case {
    std::vector<std::pair<const char*, std::string>> vars;
    std::string url;
    std::string viaProxy;  // the proxy's answer; empty: the request goes direct
  } cases[] = {
      {{{"http_proxy", "http://" + at}},
       "http://corvane.invalid/api/x?y=1",
       "GET http://corvane.invalid/api/x?y=1"},
      {{{"http_proxy", at}}, "http://corvane.invalid:8080/", "GET http://corvane.invalid:8080/"},
      {{{"http_proxy", "http://us%3Aer:p%40ss@" + at}},
       "http://corvane.invalid/",
       "GET http://corvane.invalid/ Basic dXM6ZXI6cEBzcw=="},
      {{{"all_proxy", "http://" + at}}, "http://corvane.invalid/", "GET http://corvane.invalid/"},
      // The upper-case form is not taken for plain http.
      {{{"HTTP_PROXY", "http://" + at}}, "http://corvane.invalid/", ""},
      {{{"http_proxy", "http://" + at}, {"no_proxy", "*"}}, "http://corvane.invalid/", ""},
      {{{"http_proxy", "http://" + at}, {"no_proxy", "example.org, corvane.invalid"}},
       "http://corvane.invalid/",
       ""},
      {{{"http_proxy", "http://" + at}, {"NO_PROXY", ".invalid"}}, "http://a.corvane.invalid/", ""},
      {{{"http_proxy", "http://" + at}, {"no_proxy", "invalid"}}, "http://corvane.invalid/", ""},
      {{{"http_proxy", "http://" + at}, {"no_proxy", "vane.invalid"}},
       "http://corvane.invalid/",
       "GET http://corvane.invalid/"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    ClearProxyVariables(env);
    std::string label = c.url;
    for (const auto& [name, value] : c.vars) {
      env.Set(name, value);
      label += std::string(" ") + name + "=" + value;
    }
    HttpRequest request;
    request.url = c.url;
    auto r = HttpClient(Quick()).Send(request);
    if (c.viaProxy.empty()) {
      ASSERT_FALSE(r) << label << ": went through the proxy";
      EXPECT_NE(r.error().Text().find("cannot resolve"), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << label << ": " << r.error().Text();
      EXPECT_EQ(r->body, c.viaProxy) << label;
    }
  }
}

TEST(HttpClientPosix, UnusableProxySettingsAndRequestsAreRefused) {
  ScopedEnv env;
  ClearProxyVariables(env);
  env.Set("https_proxy", "socks5://127.0.0.1:1080");
  HttpRequest request;
  request.url = "https://corvane.invalid/";
  auto r = HttpClient(Quick()).Send(request);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("unsupported scheme"), std::string::npos) << r.error().Text();

  // A field that would end the header early never reaches the wire.
  request.url = "http://127.0.0.1:9/";
  request.headers.Add("X-Note", "a\r\nX-Injected: 1");
  r = HttpClient(Quick()).Send(request);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("\"X-Note\" is not valid"), std::string::npos)
      << r.error().Text();
}

// A certificate and key made for one test run.
struct Identity {
  std::string certPem;
  std::string keyPem;
};

// Self-signed, or signed by `issuer`.
Identity MakeIdentity(const std::string& altNames, const Identity* issuer = nullptr) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string cn = issuer != nullptr ? "corvane test server" : "corvane test";
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = cert;
  EVP_PKEY* signerKey = key;
  if (issuer != nullptr) {
    BIO* certBio =
        BIO_new_mem_buf(issuer->certPem.data(), static_cast<int>(issuer->certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(issuer->keyPem.data(), static_cast<int>(issuer->keyPem.size()));
    signer = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    signerKey = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO_free(keyBio);
  }
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, altNames},
                                   {NID_basic_constraints, std::string("CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, signerKey, EVP_sha256());
  if (issuer != nullptr) {
    X509_free(signer);
    EVP_PKEY_free(signerKey);
  }
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(len));
    BIO_free(bio);
    return text;
  };
  Identity id{pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }), pem([&](BIO* b) {
                PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
              })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// Accepts connections on 127.0.0.1 on a thread of its own and hands each to
// `serve`, one after another, until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        serve_(conn);
        ::close(conn);
      }
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads until the end of a request head (or the peer closes).
std::string ReadHead(int fd, SSL* ssl) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::read(fd, buf, sizeof buf));
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

// Answers every request with its request line, over TLS with `id`.
void ServeTls(const Identity& id, int fd) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* certBio = BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head = ReadHead(fd, ssl);
    std::string line = head.substr(0, head.find("\r\n"));
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) +
                         "\r\nConnection: close\r\n\r\n" + line;
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  SSL_CTX_free(ctx);
}

// Trusts exactly the certificates in `pem` (no system ones): a bundle file,
// or with `folder` a folder of files that holds them.
void TrustOnly(ScopedEnv& env, const testing::TempDir& dir, const std::string& pem,
               bool folder = false) {
  if (folder) {
    const std::string certs = dir.File("certs");
    ASSERT_TRUE(MkdirAll(certs));
    std::ofstream(certs + "/trusted.pem") << pem;
    std::ofstream(certs + "/README") << "not a certificate";
    env.Unset("SSL_CERT_FILE");
    env.Set("SSL_CERT_DIR", certs);
    return;
  }
  const std::string file = dir.File("trusted.pem");
  std::ofstream(file) << pem;
  env.Set("SSL_CERT_FILE", file);
  env.Set("SSL_CERT_DIR", dir.File("no-such-folder"));
}

TEST(HttpClientPosix, TlsChecksTheCertificateAndTheName) {
  const Identity server = MakeIdentity("DNS:localhost,IP:127.0.0.1");
  const Identity stranger = MakeIdentity("DNS:localhost,IP:127.0.0.1");
  const Identity otherName = MakeIdentity("DNS:corvane.example");
  // A server whose certificate an authority signed, the authority among others.
  const Identity authority = MakeIdentity("DNS:ca.corvane.example");
  const Identity issued = MakeIdentity("DNS:localhost", &authority);
  const std::string store = stranger.certPem + otherName.certPem + authority.certPem;
  testing::TempDir dir;
  struct Case {
    const Identity* presented;
    std::string trusted;  // the trusted certificates, PEM
    std::string host;
    const char* error;    // nullptr: the request succeeds
    bool folder = false;  // the trusted certificates in a folder
  } cases[] = {
      {&server, server.certPem, "localhost", nullptr},
      {&server, server.certPem, "127.0.0.1", nullptr},
      {&issued, store, "localhost", nullptr},
      {&issued, store, "localhost", nullptr, true},
      {&server, stranger.certPem, "localhost", "not trusted"},
      {&issued, stranger.certPem + otherName.certPem, "localhost", "not trusted"},
      {&otherName, otherName.certPem, "localhost", "not trusted"},
      {&otherName, otherName.certPem, "127.0.0.1", "not trusted"},
      {&server, "", "localhost", "no trusted certificates"},
      {&server, "", "localhost", "no trusted certificates", true},
  };
  for (const Case& c : cases) {
    LoopbackServer tls([&](int fd) { ServeTls(*c.presented, fd); });
    ScopedEnv env;
    ClearProxyVariables(env);
    TrustOnly(env, dir, c.trusted, c.folder);
    HttpRequest request;
    request.url = "https://" + c.host + ":" + std::to_string(tls.Port()) + "/x?y=1";
    auto r = HttpClient(Quick()).Send(request);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << request.url << ": " << r.error().Text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "GET /x?y=1 HTTP/1.1");
    } else {
      ASSERT_FALSE(r) << request.url;
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    }
  }
}

// Copies bytes both ways between two sockets until either side closes.
void Pump(int a, int b) {
  char buf[4096];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (::poll(fds, 2, 5000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
    }
  }
}

TEST(HttpClientPosix, HttpsGoesThroughTheProxysTunnel) {
  const Identity server = MakeIdentity("DNS:corvane.test");
  LoopbackServer tls([&](int fd) { ServeTls(server, fd); });
  std::string asked;  // the proxy's request head
  LoopbackServer proxy([&](int fd) {
    asked = ReadHead(fd, nullptr);
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(tls.Port()));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (::write(fd, ok.data(), ok.size()) == static_cast<ssize_t>(ok.size())) Pump(fd, up);
    }
    ::close(up);
  });
  testing::TempDir dir;
  ScopedEnv env;
  ClearProxyVariables(env);
  TrustOnly(env, dir, server.certPem);
  env.Set("HTTPS_PROXY", "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.Port()));

  HttpRequest request;
  request.url = "https://corvane.test:8443/api/agent/heartbeat";
  auto r = HttpClient(Quick()).Send(request);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "GET /api/agent/heartbeat HTTP/1.1");
  EXPECT_EQ(asked.rfind("CONNECT corvane.test:8443 HTTP/1.1\r\n", 0), 0u) << asked;
  EXPECT_NE(asked.find("Proxy-Authorization: Basic YWdlbnQ6czNjcmV0\r\n"), std::string::npos)
      << asked;
}

}  // namespace
}  // namespace corvane::platform
