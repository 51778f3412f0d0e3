/*
 * Builds OpenSSL server contexts from a PEM certificate chain and key, and keeps the newest one
 * that loaded as the current context. Load only stores the two paths and then runs Reload, so a
 * first load and a later one do the same checks and give the same errors. Both file paths stay
 * fixed for the life of the object.
 */
#include "platform/net/http_server_tls_posix.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace corvane::platform {
namespace {

namespace ssl = boost::asio::ssl;

// ECDHE key exchange with AEAD ciphers for TLS 1.2; TLS 1.3's suites are all
// modern and stay OpenSSL's.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Takes the oldest queued error, usually the root cause, and drops the rest so that they cannot
// turn up in a later message.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<std::shared_ptr<ssl::context>> MakeContext(const std::string& certFile,
                                                  const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    return Fail("TLS: cipher list: " + OpenSslError());
  }
  // Entries left on this thread's queue by earlier calls would otherwise be reported as the reason
  // a file failed.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1) {
    return Fail("TLS certificate " + certFile + ": " + OpenSslError());
  }
  if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail("TLS key " + keyFile + ": " + OpenSslError());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return Fail("TLS key " + keyFile + " does not belong to certificate " + certFile);
  }
  return ctx;
}

}  // namespace

ServerTls::ServerTls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
ServerTls::~ServerTls() = default;

Result<std::shared_ptr<ServerTls>> ServerTls::Load(const std::string& certFile,
                                                   const std::string& keyFile) {
  auto impl = std::make_unique<Impl>();
  impl->certFile = certFile;
  impl->keyFile = keyFile;
  auto tls = std::make_shared<ServerTls>(std::move(impl));
  if (Status st = tls->Reload(); !st) return std::unexpected(st.error());
  return tls;
}

Status ServerTls::Reload() {
  Result<std::shared_ptr<ssl::context>> ctx = MakeContext(impl_->certFile, impl_->keyFile);
  if (!ctx) return std::unexpected(ctx.error());
  // The new context is complete before the lock is taken, so holders of mu never wait for file
  // reads.
  std::lock_guard lock(impl_->mu);
  impl_->current = std::move(*ctx);
  return {};
}

}  // namespace corvane::platform
