/*
 * Turns SIGINT and SIGTERM into a stop request through a pipe: the handler only writes a byte, and
 * a watcher thread reads it and calls request_stop, which is not async-signal-safe. The handler
 * finds the pipe through one process-wide descriptor, so one watch is served at a time.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/interrupt.hpp"

namespace corvane::platform {
namespace {

// Written by the signal handler (async-signal-safe), read by the watcher.
std::atomic<int> gWakeFd{-1};

extern "C" void OnSignal(int) {
  int saved = errno;
  int fd = gWakeFd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  // The interrupted code may be about to read errno, which write can change.
  errno = saved;
}

}  // namespace

struct InterruptWatch::Impl {
  int pipe[2] = {-1, -1};
  struct sigaction oldInt {
  }, oldTerm{};
  std::jthread watcher;
};

InterruptWatch::InterruptWatch(std::stop_source source) : impl_(std::make_unique<Impl>()) {
  // Non-blocking on both ends: a full pipe cannot hang the handler, and the watcher's drain loop
  // ends once the pipe is empty.
  if (::pipe2(impl_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  gWakeFd.store(impl_->pipe[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &impl_->oldInt);
  sigaction(SIGTERM, &sa, &impl_->oldTerm);
  int readFd = impl_->pipe[0];
  impl_->watcher = std::jthread([readFd, source](std::stop_token st) mutable {
    while (!st.stop_requested()) {
      pollfd p{readFd, POLLIN, 0};
      // A stop of the thread does not wake poll, so the 100 ms limit bounds how long the
      // destructor waits to join.
      if (::poll(&p, 1, 100) > 0) {
        char buf[16];
        while (::read(readFd, buf, sizeof buf) > 0) {
        }
        source.request_stop();
      }
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (impl_->pipe[0] < 0) return;
  sigaction(SIGINT, &impl_->oldInt, nullptr);
  sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  gWakeFd.store(-1);
  // Joined before the pipe is closed, so the watcher never polls a closed descriptor.
  impl_->watcher = {};  // requests stop and joins
  ::close(impl_->pipe[0]);
  ::close(impl_->pipe[1]);
}

}  // namespace corvane::platform
