#pragma once
// The tunnel client supervisor keeps one frpc child running with the agent's
// configuration file, so the machine's RDP port stays published through the
// relay. It restarts the child after it ends and after a failed start, stops
// it at unbinding and shutdown, and tells the status record whether the child
// runs and what its last error was. It never reads or writes the
// configuration file.
//
// One supervisor belongs to one binding; once stopped it is never started
// again. Restart delays: 1 second after a failed start or after a child that
// ended within 300 seconds of its start, none after a longer run; at most one
// restart is pending at any time. A child that a stop request from outside
// ended (a service manager stopping the agent's whole group) is no crash when
// the agent's own stop follows: it is neither logged nor restarted.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/stop_wait.hpp"
#include "platform/process/process.hpp"

namespace corvane::agent {

struct FrpcSupervisorOptions {
  using Clock = std::chrono::steady_clock;
  // Measures how long a child ran.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // A child that ran longer than this is restarted at once.
  std::chrono::milliseconds longRun = std::chrono::seconds(300);
  // The delay after a failed start or a short run.
  std::chrono::milliseconds retryDelay = std::chrono::seconds(1);
  // Waits out a restart delay: true when it ran out, false when the restart
  // was cancelled first. Tests put a timer of their own here.
  std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep =
      [](std::stop_token stop, std::chrono::milliseconds delay) { return SleepFor(stop, delay); };
  // How long the end of a child that a stop request ended
  // (platform::EndedByStopRequest) waits for Stop before it counts as a crash.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(1);
};

// All operations are safe to call from any thread. Each takes the
// supervisor's lock for its whole run and calls nothing outside but the log,
// so a caller may hold its own lock while calling any of them. Every child
// has a waiter thread and every pending restart a timer thread; both belong
// to the supervisor.
class frpcSupervisor {
 public:
  // `path` is the frpc executable (a bare name is looked up on the search
  // path at each start), `confPath` the configuration file given after "-c".
  // With `enabled` false no child is ever started.
  frpcSupervisor(std::string path, std::string confPath, bool enabled,
                 FrpcSupervisorOptions options = {});
  // Stops as Stop does (a running child is killed), then waits for the
  // supervisor's waiter and timer threads, so none outlives it.
  ~frpcSupervisor();
  frpcSupervisor(const frpcSupervisor&) = delete;
  frpcSupervisor& operator=(const frpcSupervisor&) = delete;

  // Starts the child unless one is current or the supervisor is stopped;
  // when disabled, logs that the start is skipped.
  void Start();
  // Kills the current child without waiting for its end and starts a new one
  // at once (used after a configuration change). No effect after Stop.
  void Restart();
  // Stops for good: cancels a pending restart and kills the current child.
  void Stop();
  // Whether a current child exists: from its start until its end is noticed
  // or it is killed.
  bool Running() const;
  // The error of the last failed start or of the last child's end, kept while
  // a later child runs; nothing after a clean end or a cancellation.
  std::optional<Error> Err() const;

 private:
  // A thread of the supervisor. `done` is set, under `mu_`, as the last step
  // that needs the supervisor; the thread is joined later by another thread
  // of the supervisor or by the destructor.
  struct Task {
    std::jthread thread;
    bool done = false;
  };

  void spawnLocked();
  void scheduleRestartLocked(std::chrono::milliseconds delay);
  void killLocked();
  void waitChild(const std::shared_ptr<platform::Process>& child, Task* self);
  void restartTimer(std::stop_token cancel, std::chrono::milliseconds delay, Task* self);
  std::list<Task> takeFinishedLocked();

  const std::string path_;
  const std::string confPath_;
  const bool enabled_;
  const FrpcSupervisorOptions options_;

  mutable std::mutex mu_;
  std::condition_variable killed_;          // cmd_ was killed or replaced, or stopped_ set
  std::shared_ptr<platform::Process> cmd_;  // the current child, shared with its waiter
  FrpcSupervisorOptions::Clock::time_point started_;
  bool stopped_ = false;
  std::optional<Error> lastErr_;
  Task* cancel_ = nullptr;  // the timer of the pending restart
  std::list<Task> tasks_;
};

// A supervisor with no child, not stopped, no error and no pending restart.
std::shared_ptr<frpcSupervisor> newFrpcSupervisor(std::string path, std::string confPath,
                                                  bool enabled, FrpcSupervisorOptions options = {});

}  // namespace corvane::agent
