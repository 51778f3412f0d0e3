#include "agent/frpc_supervisor.hpp"

#include <cstdio>

#include "base/log.hpp"

namespace corvane::agent {
namespace {

// The delay in whole seconds, as "%.0f" prints it.
std::string WholeSeconds(std::chrono::milliseconds delay) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(delay.count()) / 1000.0);
  return buf;
}

}  // namespace

frpcSupervisor::frpcSupervisor(std::string path, std::string confPath, bool enabled,
                               FrpcSupervisorOptions options)
    : path_(std::move(path)),
      confPath_(std::move(confPath)),
      enabled_(enabled),
      options_(std::move(options)) {}

frpcSupervisor::~frpcSupervisor() {
  Stop();
  // Once stopped no thread adds another, so this ends; each round joins
  // outside the lock, which the threads need to finish.
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) break;
  }
}

std::shared_ptr<frpcSupervisor> newFrpcSupervisor(std::string path, std::string confPath,
                                                  bool enabled, FrpcSupervisorOptions options) {
  return std::make_shared<frpcSupervisor>(std::move(path), std::move(confPath), enabled,
                                          std::move(options));
}

void frpcSupervisor::Start() {
  std::lock_guard lock(mu_);
  if (stopped_ || cmd_) return;
  if (enabled_) {
    spawnLocked();
  } else {
    log::Line("agent: frpc 托管已禁用(-frpc-disabled),跳过启动");
  }
}

void frpcSupervisor::Restart() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  killLocked();
  if (enabled_) spawnLocked();
}

void frpcSupervisor::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (cancel_ != nullptr) {
    cancel_->thread.request_stop();
    cancel_ = nullptr;
  }
  killLocked();
}

bool frpcSupervisor::Running() const {
  std::lock_guard lock(mu_);
  return cmd_ != nullptr;
}

std::optional<Error> frpcSupervisor::Err() const {
  std::lock_guard lock(mu_);
  if (!lastErr_ || lastErr_->Is(ErrorKind::Cancelled)) return std::nullopt;
  return lastErr_;
}

void frpcSupervisor::spawnLocked() {
  platform::ProcessOptions options;
  platform::HideWindow(options);
  // An frpc that outlived its agent would go on publishing with a secret that
  // may be gone (after an unbinding or a key rotation).
  options.dieWithOwner = true;
  auto child = platform::Process::Start(path_, {"-c", confPath_}, options);
  if (!child) {
    lastErr_ = child.error();
    log::Line("agent: frpc 启动失败(将在退避后重试): " + child.error().Text());
    scheduleRestartLocked(options_.retryDelay);
    return;
  }
  cmd_ = std::make_shared<platform::Process>(std::move(*child));
  started_ = options_.now();
  Task& task = tasks_.emplace_back();
  task.thread = std::jthread([this, child = cmd_, &task] { waitChild(child, &task); });
}

void frpcSupervisor::scheduleRestartLocked(std::chrono::milliseconds delay) {
  if (cancel_ != nullptr) return;  // the pending restart stands
  Task& task = tasks_.emplace_back();
  cancel_ = &task;
  task.thread = std::jthread(
      [this, delay, &task](std::stop_token cancel) { restartTimer(cancel, delay, &task); });
}

void frpcSupervisor::killLocked() {
  // A failed kill is ignored: the child is no longer ours either way, and its
  // waiter, finding it replaced, reports nothing.
  if (cmd_) (void)cmd_->Kill();
  cmd_.reset();
  killed_.notify_all();
}

void frpcSupervisor::waitChild(const std::shared_ptr<platform::Process>& child, Task* self) {
  auto code = child->Wait();
  std::optional<Error> result;
  if (!code) {
    result = code.error();
  } else if (*code != 0) {
    result = Error("exit status " + std::to_string(*code));
  }

  std::list<Task> finished;  // joined after the lock is given up
  std::unique_lock lock(mu_);
  // A stop from outside usually stops the agent as well (systemd signals the
  // unit's whole group, the agent first): its Stop comes within moments.
  if (code && platform::EndedByStopRequest(*code)) {
    killed_.wait_for(lock, options_.stopGrace, [&] { return stopped_ || cmd_ != child; });
  }
  finished = takeFinishedLocked();
  self->done = true;
  // A child that is no longer current was killed or replaced: no error, no
  // log line, no restart.
  if (cmd_ != child) return;
  cmd_.reset();
  lastErr_ = result;
  if (stopped_) return;
  auto ran = options_.now() - started_;
  auto delay = ran > options_.longRun ? std::chrono::milliseconds(0) : options_.retryDelay;
  log::Line("agent: frpc 退出(" + (result ? result->Text() : std::string("<nil>")) + ")," +
            WholeSeconds(delay) + "s 后重启");
  scheduleRestartLocked(delay);
}

void frpcSupervisor::restartTimer(std::stop_token cancel, std::chrono::milliseconds delay,
                                  Task* self) {
  // Stop cancels the timer after marking the supervisor stopped, so a
  // cancelled timer finds it stopped below and starts nothing.
  (void)options_.sleep(cancel, delay);
  std::list<Task> finished;  // joined after the lock is given up
  std::lock_guard lock(mu_);
  if (cancel_ == self) cancel_ = nullptr;
  if (!stopped_ && !cmd_ && enabled_) spawnLocked();
  finished = takeFinishedLocked();
  self->done = true;
}

std::list<frpcSupervisor::Task> frpcSupervisor::takeFinishedLocked() {
  std::list<Task> finished;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  return finished;
}

}  // namespace corvane::agent
