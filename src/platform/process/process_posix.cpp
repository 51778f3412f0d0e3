#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/errno_text_posix.hpp"
#include "platform/handle_posix.hpp"
#include "platform/process/process.hpp"
#include "platform/process/stop_signal.hpp"
#include "platform/session/env.hpp"

extern char** environ;

namespace corvane::platform {

// The pid stays reserved for this child until it is reaped, so Kill, which
// only signals while `reaped` is false under `mu`, never hits a stranger.
struct Process::State {
  pid_t pid = -1;
  std::mutex mu;
  bool reaped = false;
  std::int64_t code = 0;
};

namespace {

Error SysError(const std::string& what, int err) {
  return Error(what + ": " + ErrnoText(err),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

// posix_spawn's attribute and file-action objects, destroyed with the scope.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::int64_t ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// This process's environment without the variables addressed to it alone:
// a child that found NOTIFY_SOCKET could report to the service manager in its
// parent's name. Made before any fork, as nothing may be allocated after one.
std::vector<char*> ChildEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("NOTIFY_SOCKET=")) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

namespace {

// The kernel's parent-death signal follows the *thread* that forked, not the
// process. Children that must die with this process are therefore forked by
// this one thread, which lives until the process ends.
class Spawner {
 public:
  static Spawner& Instance() {
    static Spawner spawner;
    return spawner;
  }
  template <class F>
  auto Run(F job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() : thread_([this](std::stop_token stop) { Loop(stop); }) {}
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [this] { return !jobs_.empty(); })) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::jthread thread_;  // last: started once the rest exists
};

// In the forked child: only calls that are safe between fork and exec.
[[noreturn]] void ExecChild(const char* exe, char* const* argv, char* const* env, int in, int out,
                            int report, pid_t parent) {
  ::setsid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the request was made.
  if (::getppid() != parent) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  // Nothing this process opened lives on in the child; `report` is
  // close-on-exec already and tells the parent why an exec failed.
  ::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(exe, argv, env);
  int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// fork and exec on the spawner thread; the exec's failure comes back through
// a close-on-exec pipe, so a child that could not run is an error here.
Result<pid_t> ForkExec(const std::string& exe, char* const* argv, char* const* env, int in,
                       int out) {
  return Spawner::Instance().Run([&]() -> Result<pid_t> {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return Fail(SysError("start " + exe, errno));
    Fd readEnd(pipe[0]), writeEnd(pipe[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return Fail(SysError("start " + exe, errno));
    if (pid == 0) ExecChild(exe.c_str(), argv, env, in, out, writeEnd.get(), parent);
    writeEnd.reset();
    int err = 0;
    ssize_t n;
    do {
      n = ::read(readEnd.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n != sizeof err) return pid;  // exec succeeded: the pipe closed empty
    ::waitpid(pid, nullptr, 0);
    return Fail(SysError("start " + exe, err));
  });
}

}  // namespace

void HideWindow(ProcessOptions& options) {
  options.hideWindow = true;
  options.outputPath.clear();
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  int status = 0;
  if (!state_->reaped) waitpid(state_->pid, &status, WNOHANG);
}

Result<Process> Process::Start(const std::string& path, const std::vector<std::string>& args,
                               const ProcessOptions& options) {
  std::string exe = path;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path, {.absoluteOnly = true});
    if (!found) return Fail(found.error());
    exe = *found;
  }

  Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(SysError("open /dev/null", errno));
  const std::string& outName = options.outputPath.empty() ? "/dev/null" : options.outputPath;
  Fd out(open(outName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!out) return Fail(SysError("open " + outName, errno));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = ChildEnvironment();

  if (options.dieWithOwner) {
    Result<pid_t> pid = ForkExec(exe, argv.data(), env.data(), in.get(), out.get());
    if (!pid) return Fail(pid.error());
    auto state = std::make_unique<State>();
    state->pid = *pid;
    return Process(std::move(state));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, out.get(), 2);
  // Descriptors this process opened without close-on-exec (sockets of a
  // server, lock files) must not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Own session: no controlling terminal, and a process group Kill can end
  // as a whole. Signal handling starts from the defaults, not ours.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int err = posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argv.data(), env.data());
  if (err != 0) return Fail(SysError("start " + exe, err));
  auto state = std::make_unique<State>();
  state->pid = pid;
  return Process(std::move(state));
}

Result<std::int64_t> Process::Wait() {
  State& s = *state_;
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.reaped) return s.code;
    }
    // Wait without reaping, so the pid stays ours while Kill may still run.
    siginfo_t info{};
    if (waitid(P_PID, s.pid, &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    std::lock_guard lock(s.mu);
    if (s.reaped) return s.code;  // another Wait reaped it meanwhile
    return Fail(SysError("wait", err));
  }
  std::lock_guard lock(s.mu);
  if (!s.reaped) {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(s.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Fail(SysError("wait", errno));
    s.code = ExitCode(status);
    s.reaped = true;
  }
  return s.code;
}

Result<std::optional<std::int64_t>> Process::TryWait() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.reaped) return s.code;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(s.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(SysError("wait", errno));
  if (r == 0) return std::nullopt;
  // A Wait blocked in waitid meanwhile sees `reaped` and gives this code.
  s.code = ExitCode(status);
  s.reaped = true;
  return s.code;
}

Result<std::optional<std::int64_t>> Process::WaitUntil(const std::stop_token& stop) {
  const StopSignal stopped(stop);
  // Opened before the first look: until the child is reaped its id cannot be
  // taken over, so the descriptor is this child's.
  const Fd child(static_cast<int>(::syscall(SYS_pidfd_open, Pid(), 0)));
  for (;;) {
    Result<std::optional<std::int64_t>> ended = TryWait();
    if (!ended || ended->has_value()) return ended;
    if (stop.stop_requested()) return std::nullopt;
    pollfd fds[2] = {{stopped.Get(), POLLIN, 0}, {child.get(), POLLIN, 0}};
    // A kernel without process descriptors (before 5.3): a look every 100 ms.
    const int n = ::poll(fds, child ? 2 : 1, child ? -1 : 100);
    if (n < 0 && errno != EINTR) return Fail(SysError("poll", errno));
  }
}

Status Process::Kill() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.reaped) return {};
  if (kill(-s.pid, SIGKILL) == 0 || kill(s.pid, SIGKILL) == 0) return {};
  return Fail(SysError("kill", errno));
}

int Process::Pid() const { return state_ ? static_cast<int>(state_->pid) : -1; }

bool EndedByStopRequest(std::int64_t exitCode) {
  return exitCode == 128 + SIGTERM || exitCode == 128 + SIGINT || exitCode == 128 + SIGHUP;
}

bool ProcessExists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

Result<std::string> LookPath(const std::string& name, const LookPathOptions& options) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    if (access(name.c_str(), F_OK) != 0) {
      return Fail(Error("exec: \"" + name + "\": file does not exist", ErrorKind::NotFound));
    }
    return Fail(Error("exec: \"" + name + "\": not an executable file"));
  }
  std::string path = GetEnv("PATH").value_or("");
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = path.find(':', begin);
    std::string dir = path.substr(begin, end == std::string::npos ? end : end - begin);
    std::string candidate = dir.empty() ? "./" + name : dir + "/" + name;
    bool absolute = candidate.front() == '/';
    if ((absolute || !options.absoluteOnly) && IsExecutable(candidate)) return candidate;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return Fail(
      Error("exec: \"" + name + "\": executable file not found in $PATH", ErrorKind::NotFound));
}

}  // namespace corvane::platform
