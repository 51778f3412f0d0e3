#pragma once
// The window shells' page calls: one thread per call, so calls overlap with
// each other and with the background connect task. Finished threads are
// joined when the next call starts; JoinAll (and the destructor) refuses new
// calls and waits for those still running.

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace corvane::console {

class CallRunner {
 public:
  CallRunner() = default;
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;
  ~CallRunner() { JoinAll(); }

  void Start(std::function<void()> work) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    workers_.remove_if([](const Worker& w) { return w.done.load(); });
    Worker& w = workers_.emplace_back();
    w.thread = std::jthread([&w, work = std::move(work)] {
      work();
      w.done.store(true);
    });
  }

  void JoinAll() {
    std::list<Worker> running;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      running.swap(workers_);
    }
  }

 private:
  struct Worker {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex mu_;
  bool closed_ = false;
  std::list<Worker> workers_;
};

}  // namespace corvane::console
