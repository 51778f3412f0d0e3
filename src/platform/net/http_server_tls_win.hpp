#pragma once
// Windows has no TLS for the HTTP server (its users' programs only serve
// loopback): ServerTls::Load fails, so no connection ever has this layer. It
// exists so that http_server.cpp reads the same on both systems.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "platform/net/http_server.hpp"

namespace corvane::platform {

struct ServerTls::Impl {
  std::shared_ptr<void> Current() { return nullptr; }
};

namespace detail {

struct TlsLayer {
  TlsLayer(boost::asio::ip::tcp::socket& socket, std::shared_ptr<void>) : stream(socket) {}
  boost::asio::ip::tcp::socket& stream;
};

template <class Handler>
void AsyncHandshake(TlsLayer& tls, Handler&& handler) {
  boost::asio::post(tls.stream.get_executor(),
                    [h = std::forward<Handler>(handler)]() mutable { h({}); });
}

}  // namespace detail
}  // namespace corvane::platform
