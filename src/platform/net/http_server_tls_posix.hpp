#pragma once
// The TLS half of the HTTP server's connections on Linux (OpenSSL through
// Asio). Only http_server.cpp and http_server_tls_posix.cpp include it: its
// Asio headers are slow to compile.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/net/http_server.hpp"

namespace corvane::platform {

struct ServerTls::Impl {
  std::string certFile;
  std::string keyFile;
  std::mutex mu;
  std::shared_ptr<boost::asio::ssl::context> current;  // guarded by mu

  std::shared_ptr<boost::asio::ssl::context> Current() {
    std::lock_guard lock(mu);
    return current;
  }
};

namespace detail {

// A connection's TLS session over its socket; keeps the context it began
// with, whatever a reload brings later.
struct TlsLayer {
  TlsLayer(boost::asio::ip::tcp::socket& socket, std::shared_ptr<boost::asio::ssl::context> ctx)
      : context(std::move(ctx)), stream(socket, *context) {}
  std::shared_ptr<boost::asio::ssl::context> context;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream;
};

template <class Handler>
void AsyncHandshake(TlsLayer& tls, Handler&& handler) {
  tls.stream.async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(handler));
}

}  // namespace detail
}  // namespace corvane::platform
