#include "platform/process/signal_watch_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace corvane::platform {
namespace {

// The pipe each signal wakes, as its descriptor plus one (0: none): written
// by the handler (async-signal-safe).
std::atomic<int> gWakeFds[NSIG]{};

extern "C" void OnSignal(int signo) {
  int saved = errno;
  int fd = signo > 0 && signo < NSIG ? gWakeFds[signo].load() - 1 : -1;
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signalRead_.reset(pipe[0]);
  signalWrite_.reset(pipe[1]);
  quit_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!quit_) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : signals) {
    gWakeFds[signo].store(signalWrite_.get() + 1);
    struct sigaction old {};
    sigaction(signo, &sa, &old);
    old_.emplace_back(signo, old);
  }
  watcher_ = std::jthread([this] { watch(); });
}

SignalWatch::~SignalWatch() {
  if (!watcher_.joinable()) return;
  for (const auto& [signo, old] : old_) {
    sigaction(signo, &old, nullptr);
    gWakeFds[signo].store(0);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(quit_.get(), &one, sizeof one);
  watcher_.join();
}

// Sleeps in poll on the pipe and on the quit event; a burst of signals is
// drained and answered with one call.
void SignalWatch::watch() {
  for (;;) {
    pollfd fds[2] = {{signalRead_.get(), POLLIN, 0}, {quit_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      char buf[16];
      while (::read(signalRead_.get(), buf, sizeof buf) > 0) {
      }
      onSignal_();
    }
  }
}

}  // namespace corvane::platform
