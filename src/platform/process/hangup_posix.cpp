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
#include "platform/process/hangup.hpp"

namespace corvane::platform {
namespace {

// Written by the signal handler (async-signal-safe), read by the watcher.
std::atomic<int> gHangupFd{-1};

extern "C" void OnHangup(int) {
  int saved = errno;
  int fd = gHangupFd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

// The handler writes to a pipe; the watcher sleeps in poll on its read end
// and on an eventfd that the destructor signals.
struct HangupWatch::Impl {
  Fd signalRead, signalWrite, quit;
  struct sigaction old {};
  std::function<void()> onHangup;
  std::jthread watcher;

  void Watch() {
    for (;;) {
      pollfd fds[2] = {{signalRead.get(), POLLIN, 0}, {quit.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        char buf[16];
        while (::read(signalRead.get(), buf, sizeof buf) > 0) {
        }
        onHangup();
      }
    }
  }
};

HangupWatch::HangupWatch(std::function<void()> onHangup) : impl_(std::make_unique<Impl>()) {
  impl_->onHangup = std::move(onHangup);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  impl_->signalRead.reset(pipe[0]);
  impl_->signalWrite.reset(pipe[1]);
  impl_->quit.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl_->quit) return;
  gHangupFd.store(impl_->signalWrite.get());
  struct sigaction sa {};
  sa.sa_handler = OnHangup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, &impl_->old);
  impl_->watcher = std::jthread([impl = impl_.get()] { impl->Watch(); });
}

HangupWatch::~HangupWatch() {
  if (!impl_->watcher.joinable()) return;
  sigaction(SIGHUP, &impl_->old, nullptr);
  gHangupFd.store(-1);
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->quit.get(), &one, sizeof one);
  impl_->watcher.join();
}

}  // namespace corvane::platform
