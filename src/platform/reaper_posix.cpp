#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/reaper.hpp"

namespace corvane::platform {

// A pidfd becomes readable when its process ends; the eventfd wakes the
// thread when the set of children changed or when it has to stop.
struct Reaper::Impl {
  struct Child {
    Process proc;
    int pidfd = -1;
  };

  mutable std::mutex mu;
  std::vector<Child> watched;      // guarded by mu
  std::vector<Process> unwatched;  // guarded by mu; children without a pidfd
  int wake = -1;
  std::jthread thread;  // started last, joined before anything else goes

  void Wake() const {
    std::uint64_t one = 1;
    if (wake >= 0) (void)!write(wake, &one, sizeof one);
  }

  std::vector<pollfd> PollSet() const {
    std::vector<pollfd> fds{{wake, POLLIN, 0}};
    std::lock_guard lock(mu);
    for (const Child& c : watched) fds.push_back({c.pidfd, POLLIN, 0});
    return fds;
  }

  // Takes the children whose pidfd reported their end out of the watch list.
  std::vector<Process> TakeEnded(const std::vector<pollfd>& fds) {
    std::vector<Process> ended;
    std::lock_guard lock(mu);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (auto it = watched.begin(); it != watched.end(); ++it) {
        if (it->pidfd != fds[i].fd) continue;
        close(it->pidfd);
        ended.push_back(std::move(it->proc));
        watched.erase(it);
        break;
      }
    }
    return ended;
  }

  void Loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds = PollSet();
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;  // cannot watch any more; the children stay with their Process
      }
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!read(wake, &count, sizeof count);
      }
      // These children have ended: Wait collects them without blocking.
      for (Process& p : TakeEnded(fds)) (void)p.Wait();
    }
  }
};

Reaper::Reaper() : impl_(std::make_unique<Impl>()) {
  impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake >= 0) {
    impl_->thread = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->Loop(stop); });
  }
}

Reaper::~Reaper() {
  if (impl_->thread.joinable()) {
    impl_->thread.request_stop();
    impl_->Wake();
    impl_->thread.join();
  }
  for (const Impl::Child& c : impl_->watched) close(c.pidfd);
  if (impl_->wake >= 0) close(impl_->wake);
  // The Process objects go now: each collects its child only if it has ended.
}

void Reaper::Adopt(Process child) {
  int fd =
      impl_->thread.joinable() ? static_cast<int>(syscall(SYS_pidfd_open, child.Pid(), 0)) : -1;
  std::lock_guard lock(impl_->mu);
  if (fd < 0) {
    // No pidfd (a kernel before 5.3): kept until destruction, which collects
    // it if it has ended by then.
    impl_->unwatched.push_back(std::move(child));
    return;
  }
  impl_->watched.push_back({std::move(child), fd});
  impl_->Wake();
}

std::size_t Reaper::Pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->watched.size() + impl_->unwatched.size();
}

}  // namespace corvane::platform
