/*
 * Plays the server end of a TCP exchange on loopback. Start binds and listens, then Accept and
 * Serve keep a chain of asynchronous steps going on one I/O thread: accept, a single read, then
 * reply and close as the mode asks. The test's thread reads the records under the mutex, while the
 * port is fixed before the I/O thread starts and needs no lock.
 */
#include "support/lib/fake_rdp_server.hpp"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

namespace corvane::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The explicit length keeps the zero bytes; without it the string would end after its first byte.
const std::string kRdpConnectionConfirm =
    std::string("\x03\x00\x00\x13\x0e\xd0\x00\x00\x12\x34\x00\x02\x01\x08\x00\x01\x00\x00\x00", 19);

// Every socket operation runs on the one I/O thread, which is also the only
// thread touching `sockets`; the records are shared with the test's thread.
struct FakeRdpServer::Impl {
  RdpServerMode mode;
  std::string answer;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  // A list, because Serve's handlers hold iterators that must stay valid while other connections
  // are added and erased.
  std::list<tcp::socket> sockets;
  mutable std::mutex mu;
  std::vector<std::string> reads;
  int connections = 0;
  std::jthread thread;

  void Accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;  // closed at destruction
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      sockets.push_back(std::move(socket));
      Serve(std::prev(sockets.end()));
      Accept();
    });
  }

  void Serve(std::list<tcp::socket>::iterator it) {
    // The handler's copy of this pointer keeps the buffer alive until the read completes.
    auto buf = std::make_shared<std::array<char, 4096>>();
    it->async_read_some(
        asio::buffer(*buf), [this, it, buf](const boost::system::error_code& ec, std::size_t n) {
          {
            std::lock_guard lock(mu);
            // A failed read, or a peer that closes without sending, is recorded as an empty
            // string.
            reads.emplace_back(buf->data(), ec ? 0 : n);
          }
          if (ec || mode == RdpServerMode::Silent) return;
          // Closing only after the read leaves nothing unread behind, so the
          // peer sees an orderly end rather than a reset.
          std::string_view reply = mode == RdpServerMode::HangUp ? std::string_view() : answer;
          // The reply points into answer, which outlives the write. For HangUp the write is empty,
          // and its handler still does the closing.
          asio::async_write(*it, asio::buffer(reply.data(), reply.size()),
                            [this, it](const boost::system::error_code&, std::size_t) {
                              boost::system::error_code ignored;
                              it->shutdown(tcp::socket::shutdown_both, ignored);
                              it->close(ignored);
                              sockets.erase(it);
                            });
        });
  }
};

FakeRdpServer::FakeRdpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<FakeRdpServer>> FakeRdpServer::Start(RdpServerMode mode,
                                                            std::string answer) {
  auto impl = std::make_unique<Impl>();
  impl->mode = mode;
  impl->answer = std::move(answer);
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("fake RDP server: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  // The first accept is queued before the thread starts, since run() would return at once with no
  // work pending.
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] { raw->io.run(); });
  return std::unique_ptr<FakeRdpServer>(new FakeRdpServer(std::move(impl)));
}

FakeRdpServer::~FakeRdpServer() {
  // Closing on the I/O thread cancels the pending operations; run() then
  // returns once their handlers have run.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& s : impl->sockets) s.close(ignored);
  });
  impl_->thread.join();
}

int FakeRdpServer::Port() const { return impl_->port; }

std::vector<std::string> FakeRdpServer::FirstReads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reads;
}

// Counted at accept, so this can exceed the number of first reads while a peer has sent nothing
// yet.
int FakeRdpServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace corvane::testing
