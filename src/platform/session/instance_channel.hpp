#pragma once
// A single-instance channel: the first process to listen on a name holds it
// and receives the short messages that later launches send to it. Holding the
// name is the lock: it is released when the listener is destroyed or the
// process dies, so nothing can go stale.
//
// Linux: an abstract Unix stream socket bound to the name; one connection
// carries one message, ended by the sender closing its side. Connections from
// another user id are refused (abstract sockets carry no file permissions).
//
// Windows: a named mutex "Local\<name>" holds the name for the logon session;
// its holder alone then creates the named pipe "\\.\pipe\<name>", open to
// the current user only, local clients only, one instance. One connection
// carries one message, ended by the sender closing its side; senders wait
// their turn while the pipe serves another. A pipe of that name made by
// another program makes listening fail (that is not Busy); pipe names span the
// whole machine, so a name must differ between users and between one user's
// logon sessions. The sender lets the listening process bring its window to
// the front.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::platform {

class InstanceListener {
 public:
  // Called on the listener's own thread, one message at a time.
  using Handler = std::function<void(std::string message)>;

  struct Options {
    std::size_t maxMessageBytes = 64 * 1024;      // longer messages are dropped
    std::chrono::milliseconds readTimeout{2000};  // a sender slower than this is dropped
  };

  // Takes the name and starts listening. When another process listens on the
  // name, the error has ErrorKind::Busy.
  static Result<std::unique_ptr<InstanceListener>> Listen(const std::string& name, Handler handler,
                                                          Options options);
  static Result<std::unique_ptr<InstanceListener>> Listen(const std::string& name,
                                                          Handler handler) {
    return Listen(name, std::move(handler), Options{});
  }

  // Stops listening, releases the name and joins the listener thread: no
  // handler call runs after the destructor returns.
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  struct Impl;

 private:
  explicit InstanceListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Hands one message to the process listening on the name. Fails when nobody
// listens (ErrorKind::NotFound) or the message could not be written within
// the time-out (ErrorKind::Timeout).
Status SendToInstance(const std::string& name, std::string_view message,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace corvane::platform
