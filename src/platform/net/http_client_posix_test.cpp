// The Linux transport's own parts: the proxy variables of the environment
// (WinHTTP takes the system's settings instead), TLS with the library's
// certificate checks against the trust the environment names, resumed
// sessions, and https through a proxy's CONNECT tunnel. The servers here are
// small ones of the test's own: OpenSSL's TLS server with certificates made
// for the run, and a CONNECT proxy that forwards to it.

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
#include <cstdio>
#include <functional>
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

// A certificate and its key, made for one test run.
struct Identity {
  std::string certPem;
  std::string keyPem;
};

struct CertWanted {
  std::string cn = {};
  std::string altNames = {};  // the subjectAltName value ("DNS:localhost,IP:127.0.0.1"); "": none
  bool authority = false;     // may issue certificates
  const Identity* issuer = nullptr;  // nullptr: self-signed
  long validFrom = -60;              // seconds from now
  long validTo = 3600;
  // The issuer named in PrintableString (the issuer's own subject is in
  // UTF8String, OpenSSL's default): the same name in another encoding.
  bool printableIssuer = false;
};

template <typename T, void (*Free)(T*)>
struct Freed {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freed<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freed<EVP_PKEY, EVP_PKEY_free>>;

X509Ptr ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

KeyPtr ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

template <typename Write>
std::string Pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(len));
  BIO_free(bio);
  return text;
}

Identity MakeIdentity(const CertWanted& want) {
  static int serial = 1;
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), want.validFrom);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), want.validTo);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(want.cn.c_str()), -1, -1, 0);
  X509Ptr signer = want.issuer ? ReadCert(want.issuer->certPem) : nullptr;
  KeyPtr signerKey = want.issuer ? ReadKey(want.issuer->keyPem) : nullptr;
  X509* issuerCert = signer ? signer.get() : cert.get();
  if (want.printableIssuer) {
    char issuerCn[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(issuerCert), NID_commonName, issuerCn,
                              sizeof issuerCn);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_PRINTABLESTRING,
                               reinterpret_cast<const unsigned char*>(issuerCn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_NAME_free(name);
  } else {
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuerCert, cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (want.authority) {
    extensions.push_back({NID_basic_constraints, "critical,CA:TRUE"});
    extensions.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
  } else {
    extensions.push_back({NID_basic_constraints, "critical,CA:FALSE"});
    extensions.push_back({NID_key_usage, "critical,digitalSignature"});
    extensions.push_back({NID_ext_key_usage, "serverAuth"});
  }
  if (!want.altNames.empty()) extensions.push_back({NID_subject_alt_name, want.altNames});
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), signerKey ? signerKey.get() : key.get(), EVP_sha256());
  return {Pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }), Pem([&](BIO* b) {
            PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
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

struct ServerSettings {
  const Identity* leaf = nullptr;
  std::vector<const Identity*> chain = {};  // sent after the leaf
  int minVersion = 0;                       // 0: OpenSSL's own limits
  int maxVersion = 0;
  std::string ciphers = {};  // TLS 1.2 and below; "": OpenSSL's
};

// A TLS server of OpenSSL's that answers every request with its request
// line. One context for its life, so the sessions it hands out can be
// resumed; it counts the handshakes it completed and those that resumed.
class TlsServer {
 public:
  explicit TlsServer(const ServerSettings& s) : ctx_(SSL_CTX_new(TLS_server_method())) {
    X509Ptr leaf = ReadCert(s.leaf->certPem);
    KeyPtr key = ReadKey(s.leaf->keyPem);
    SSL_CTX_use_certificate(ctx_.get(), leaf.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), key.get());
    for (const Identity* c : s.chain)
      SSL_CTX_add1_chain_cert(ctx_.get(), ReadCert(c->certPem).get());
    if (s.minVersion != 0) SSL_CTX_set_min_proto_version(ctx_.get(), s.minVersion);
    if (s.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_.get(), s.maxVersion);
    if (s.maxVersion != 0 && s.maxVersion < TLS1_2_VERSION) {
      SSL_CTX_set_security_level(ctx_.get(), 0);  // what such an old server needs
      SSL_CTX_set_cipher_list(ctx_.get(), "DEFAULT:@SECLEVEL=0");
    }
    if (!s.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_.get(), s.ciphers.c_str());
    loop_ = std::make_unique<LoopbackServer>([this](int fd) { Serve(fd); });
  }
  ~TlsServer() { loop_.reset(); }

  int Port() const { return loop_->Port(); }
  int Handshakes() const { return handshakes_; }
  int Resumed() const { return resumed_; }
  int Version() const { return version_; }  // of the last handshake

 private:
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      if (SSL_session_reused(ssl)) ++resumed_;
      version_ = SSL_version(ssl);
      std::string head = ReadHead(fd, ssl);
      std::string line = head.substr(0, head.find("\r\n"));
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) +
                           "\r\nConnection: close\r\n\r\n" + line;
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  std::unique_ptr<SSL_CTX, Freed<SSL_CTX, SSL_CTX_free>> ctx_;
  std::atomic<int> handshakes_{0}, resumed_{0}, version_{0};
  std::unique_ptr<LoopbackServer> loop_;
};

// What the client trusts for one case, and nothing of the system's: a bundle
// (SSL_CERT_FILE) and hashed folders (SSL_CERT_DIR, ':' between them), each
// certificate under its subject's hash as OpenSSL's c_rehash names it.
struct TrustWanted {
  std::vector<const Identity*> bundle = {};
  std::vector<std::vector<const Identity*>> folders = {};
};

void Trust(ScopedEnv& env, const testing::TempDir& dir, const TrustWanted& want) {
  std::string bundle;
  for (const Identity* id : want.bundle) bundle += id->certPem;
  testing::WriteFile(dir.File("bundle.pem"), bundle);
  env.Set("SSL_CERT_FILE", dir.File("bundle.pem"));
  std::string folders = dir.File("empty");
  ASSERT_TRUE(MkdirAll(folders));
  for (size_t i = 0; i < want.folders.size(); ++i) {
    const std::string folder = dir.File("certs" + std::to_string(i));
    ASSERT_TRUE(MkdirAll(folder));
    folders += ":" + folder;
    for (const Identity* id : want.folders[i]) {
      char name[16];
      std::snprintf(name, sizeof name, "%08lx.0",
                    X509_subject_name_hash(ReadCert(id->certPem).get()));
      testing::WriteFile(folder + "/" + name, id->certPem);
    }
  }
  env.Set("SSL_CERT_DIR", folders);
}

HttpRequest Get(const std::string& host, int port) {
  HttpRequest request;
  request.url = "https://" + host + ":" + std::to_string(port) + "/x?y=1";
  return request;
}

// The chains a server presents and the trust a client has: an authority and
// its intermediate issue the servers' certificates; another root names itself
// in UTF8String where the certificate it issued names it in PrintableString.
struct Pki {
  Identity root = MakeIdentity({.cn = "Corvane Test Root", .authority = true});
  Identity inter =
      MakeIdentity({.cn = "Corvane Test Intermediate", .authority = true, .issuer = &root});
  Identity byName = Leaf({.altNames = "DNS:localhost"});
  Identity byAddress = Leaf({.altNames = "IP:127.0.0.1"});
  Identity expired = Leaf({.altNames = "DNS:localhost", .validFrom = -7200, .validTo = -3600});
  Identity notYetValid = Leaf({.altNames = "DNS:localhost", .validFrom = 3600, .validTo = 7200});
  Identity otherName = Leaf({.altNames = "DNS:corvane.example"});
  Identity commonNameOnly = Leaf({.cn = "localhost"});
  Identity otherRoot = MakeIdentity({.cn = "Corvane Other Root", .authority = true});
  Identity printableIssuer = MakeIdentity({.cn = "corvane test server",
                                           .altNames = "DNS:localhost",
                                           .issuer = &otherRoot,
                                           .printableIssuer = true});

  Identity Leaf(CertWanted want) {
    if (want.cn.empty()) want.cn = "corvane test server";
    want.issuer = &inter;
    return MakeIdentity(want);
  }
};

TEST(HttpClientPosix, TlsIsCheckedByTheLibraryAgainstTheTrustOfTheEnvironment) {
  const Pki pki;
  const Identity* const inter = &pki.inter;
  struct Case {
    const char* what;
    ServerSettings server;
    TrustWanted trust;
    std::string host;
    const char* error;  // nullptr: the request succeeds
    int version = 0;    // the version negotiated, when it matters
  } cases[] = {
      {"TLS 1.3 only",
       {&pki.byName, {inter}, TLS1_3_VERSION, TLS1_3_VERSION},
       {{&pki.root}},
       "localhost",
       nullptr,
       TLS1_3_VERSION},
      {"TLS 1.2 only",
       {&pki.byName, {inter}, TLS1_2_VERSION, TLS1_2_VERSION},
       {{&pki.root}},
       "localhost",
       nullptr,
       TLS1_2_VERSION},
      {"TLS 1.1 only",
       {&pki.byName, {inter}, TLS1_1_VERSION, TLS1_1_VERSION},
       {{&pki.root}},
       "localhost",
       "TLS handshake: the server speaks no TLS version this client accepts"},
      {"TLS 1.2 with CBC ciphers only",
       {&pki.byName, {inter}, 0, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA"},
       {{&pki.root}},
       "localhost",
       "TLS handshake: the server offers no cipher this client accepts"},
      {"an address certificate by its address",
       {&pki.byAddress, {inter}},
       {{&pki.root}},
       "127.0.0.1",
       nullptr},
      {"two hashed folders, the intermediate not sent but in the first",
       {&pki.byName},
       {{}, {{inter}, {&pki.root}}},
       "localhost",
       nullptr},
      {"a root in UTF8String named in PrintableString, from a bundle",
       {&pki.printableIssuer},
       {{&pki.otherRoot}},
       "localhost",
       nullptr},
      {"a root in UTF8String named in PrintableString, from a hashed folder",
       {&pki.printableIssuer},
       {{}, {{&pki.otherRoot}}},
       "localhost",
       nullptr},
      {"the intermediate not sent",
       {&pki.byName},
       {{&pki.root}},
       "localhost",
       "TLS: the server's certificate was not issued by an authority this machine trusts"},
      {"another root trusted",
       {&pki.byName, {inter}},
       {{&pki.otherRoot}},
       "localhost",
       "TLS: the server's certificate was not issued by an authority this machine trusts"},
      {"an empty store",
       {&pki.byName, {inter}},
       {},
       "localhost",
       "TLS: the server's certificate was not issued by an authority this machine trusts"},
      {"an expired certificate",
       {&pki.expired, {inter}},
       {{&pki.root}},
       "localhost",
       "TLS: the server's certificate has expired"},
      {"a certificate not valid yet",
       {&pki.notYetValid, {inter}},
       {{&pki.root}},
       "localhost",
       "TLS: the server's certificate is not valid yet"},
      {"another name",
       {&pki.otherName, {inter}},
       {{&pki.root}},
       "localhost",
       "TLS: the server's certificate is not for the name localhost"},
      {"an address certificate by name",
       {&pki.byAddress, {inter}},
       {{&pki.root}},
       "localhost",
       "TLS: the server's certificate is not for the name localhost"},
      {"a name certificate by address",
       {&pki.byName, {inter}},
       {{&pki.root}},
       "127.0.0.1",
       "TLS: the server's certificate is not for the address 127.0.0.1"},
      {"the name only as the common name",
       {&pki.commonNameOnly, {inter}},
       {{&pki.root}},
       "localhost",
       "TLS: the server's certificate is not for the name localhost"},
  };
  for (const Case& c : cases) {
    TlsServer server(c.server);
    testing::TempDir dir;
    ScopedEnv env;
    ClearProxyVariables(env);
    Trust(env, dir, c.trust);
    auto r = HttpClient(Quick()).Send(Get(c.host, server.Port()));
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      EXPECT_EQ(r->status, 200) << c.what;
      EXPECT_EQ(r->body, "GET /x?y=1 HTTP/1.1") << c.what;
      if (c.version != 0) {
        EXPECT_EQ(server.Version(), c.version) << c.what;
      }
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos)
          << c.what << ": " << r.error().Text();
    }
  }
}

TEST(HttpClientPosix, TheNextCallToTheServerResumesTheSessionUnderTheSameTrustOnly) {
  const Pki pki;
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    TlsServer server({&pki.byName, {&pki.inter}, version, version});
    testing::TempDir dir, again;
    ScopedEnv env;
    ClearProxyVariables(env);
    Trust(env, dir, {{&pki.root}});
    // Each call a client of its own, as each heartbeat is.
    for (int call = 0; call < 3; ++call) {
      auto r = HttpClient(Quick()).Send(Get("localhost", server.Port()));
      ASSERT_TRUE(r) << r.error().Text();
    }
    EXPECT_EQ(server.Handshakes(), 3);
    EXPECT_EQ(server.Resumed(), 2);

    // The certificate names localhost only: a session checked for the name
    // is not offered to the address, which the full check refuses.
    auto byAddress = HttpClient(Quick()).Send(Get("127.0.0.1", server.Port()));
    ASSERT_FALSE(byAddress);
    EXPECT_NE(byAddress.error().Text().find("not for the address"), std::string::npos)
        << byAddress.error().Text();
    // Other trust settings check the server in full again.
    Trust(env, again, {{&pki.root}});
    auto r = HttpClient(Quick()).Send(Get("localhost", server.Port()));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(server.Handshakes(), 4);
    EXPECT_EQ(server.Resumed(), 2);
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
  const Identity root = MakeIdentity({.cn = "Corvane Test Root", .authority = true});
  const Identity server =
      MakeIdentity({.cn = "corvane.test", .altNames = "DNS:corvane.test", .issuer = &root});
  TlsServer tls({&server});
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
  Trust(env, dir, {{&root}});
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
