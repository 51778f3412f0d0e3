/*
 * Probes a port by dialling it and dropping the connection at once.
 */
#include "platform/net/tcp.hpp"

namespace corvane::platform {

bool TcpConnectable(const std::string& host, int port, std::chrono::milliseconds timeout) {
  return TcpConn::Dial(host, port, timeout).has_value();
}

}  // namespace corvane::platform
