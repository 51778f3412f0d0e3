#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/handle_posix.hpp"
#include "platform/process/interrupt.hpp"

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
  errno = saved;
}

// Blocks until a signal arrives (then requests stop on `source`, once per
// burst of signals) or until `quit` is signalled.
void Watch(int signals, int quit, std::stop_source source) {
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {quit, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      char buf[16];
      while (::read(signals, buf, sizeof buf) > 0) {
      }
      source.request_stop();
    }
  }
}

}  // namespace

// The signal handler writes to a pipe; the watcher thread sleeps in poll on
// its read end and on an eventfd that the destructor signals.
struct InterruptWatch::Impl {
  Fd signalRead, signalWrite, quit;
  struct sigaction oldInt {
  }, oldTerm{};
  std::jthread watcher;
};

InterruptWatch::InterruptWatch(std::stop_source source) : impl_(std::make_unique<Impl>()) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  impl_->signalRead.reset(pipe[0]);
  impl_->signalWrite.reset(pipe[1]);
  impl_->quit.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl_->quit) return;
  gWakeFd.store(impl_->signalWrite.get());
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &impl_->oldInt);
  sigaction(SIGTERM, &sa, &impl_->oldTerm);
  impl_->watcher = std::jthread(Watch, impl_->signalRead.get(), impl_->quit.get(), source);
}

InterruptWatch::~InterruptWatch() {
  if (!impl_->watcher.joinable()) return;
  sigaction(SIGINT, &impl_->oldInt, nullptr);
  sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  gWakeFd.store(-1);
  std::uint64_t one = 1;
  (void)!::write(impl_->quit.get(), &one, sizeof one);
  impl_->watcher.join();
}

}  // namespace corvane::platform
