#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/handle_posix.hpp"
#include "platform/process/reaper.hpp"

namespace corvane::platform {

// A pidfd becomes readable when its process ends; the eventfd wakes the
// thread when the set of children changed or when it has to stop.
struct Reaper::Impl {
  struct Child {
    Process proc;
    Fd pidfd;
  };

  mutable std::mutex mu;
  std::vector<Child> watched;      // guarded by mu
  std::vector<Process> unwatched;  // guarded by mu; children without a pidfd
  Fd wake;
  std::jthread thread;  // started last, joined before anything else goes

  void Wake() const {
    std::uint64_t one = 1;
    if (wake) (void)!write(wake.get(), &one, sizeof one);
  }

  std::vector<pollfd> PollSet() const {
    std::vector<pollfd> fds{{wake.get(), POLLIN, 0}};
    std::lock_guard lock(mu);
    for (const Child& c : watched) fds.push_back({c.pidfd.get(), POLLIN, 0});
    return fds;
  }

  // Takes the children whose pidfd reported their end out of the watch list.
  std::vector<Process> TakeEnded(const std::vector<pollfd>& fds) {
    std::vector<Process> ended;
    std::lock_guard lock(mu);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (auto it = watched.begin(); it != watched.end(); ++it) {
        if (it->pidfd.get() != fds[i].fd) continue;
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
        (void)!read(wake.get(), &count, sizeof count);
      }
      // These children have ended: Wait collects them without blocking.
      for (Process& p : TakeEnded(fds)) (void)p.Wait();
    }
  }
};

Reaper::Reaper() : impl_(std::make_unique<Impl>()) {
  impl_->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl_->wake) {
    impl_->thread = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->Loop(stop); });
  }
}

Reaper::~Reaper() {
  if (impl_->thread.joinable()) {
    impl_->thread.request_stop();
    impl_->Wake();
    impl_->thread.join();
  }
  // The pidfds and the Process objects go now: each Process collects its
  // child only if it has ended.
}

void Reaper::Adopt(Process child) {
  Fd fd(impl_->thread.joinable() ? static_cast<int>(syscall(SYS_pidfd_open, child.Pid(), 0)) : -1);
  std::lock_guard lock(impl_->mu);
  if (!fd) {
    // No pidfd (a kernel before 5.3): kept until destruction, which collects
    // it if it has ended by then.
    impl_->unwatched.push_back(std::move(child));
    return;
  }
  impl_->watched.push_back({std::move(child), std::move(fd)});
  impl_->Wake();
}

std::size_t Reaper::Pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->watched.size() + impl_->unwatched.size();
}

}  // namespace corvane::platform
