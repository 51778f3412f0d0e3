/*
 * Makes TLS for the HTTP server unavailable on Windows: both loading and reloading return an
 * error, so Load never hands out a ServerTls.
 */
#include "platform/net/http_server_tls_win.hpp"

namespace corvane::platform {

ServerTls::ServerTls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerTls::~ServerTls() = default;

Result<std::shared_ptr<ServerTls>> ServerTls::Load(const std::string&, const std::string&) {
  return Fail("TLS for the HTTP server is not available on Windows");
}

Status ServerTls::Reload() { return Fail("TLS for the HTTP server is not available on Windows"); }

}  // namespace corvane::platform
