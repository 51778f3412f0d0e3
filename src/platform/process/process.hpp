#pragma once
// Child processes: start an executable with an argument list (never through a
// shell), wait for its end, kill it, and find executables on the search path.
// Windows: CreateProcessW with a command line quoted by the C runtime's rules,
// so each argument arrives exactly. Linux: a session of its own for every
// child (posix_spawn, or fork and exec for children that die with their owner).

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane::platform {

struct ProcessOptions {
  // Windows: the child shows no window and gets no console window
  // (STARTF_USESHOWWINDOW with SW_HIDE, CREATE_NO_WINDOW). Linux: no effect.
  bool hideWindow = false;
  // Windows: CREATE_NEW_PROCESS_GROUP, so console interrupts of this process
  // do not reach the child. Linux: no effect (every child leads its own
  // session and process group anyway).
  bool newProcessGroup = false;
  // The child is killed when this process ends, however it ends (a crash, a
  // kill): Windows puts it in a job object closed with this process (it is
  // created suspended and assigned before it runs); Linux asks the kernel
  // for SIGKILL when its parent goes (the parent being a thread that lives as
  // long as this process).
  bool dieWithOwner = false;
  // Windows: the child leaves the job this process runs in, where that job
  // allows it, so it outlives a starter that its job kills. Linux: no effect.
  bool independent = false;
  // Empty: standard output and error are the null device. Otherwise both are
  // appended to this file, which is created (mode 0600 on Linux) when missing.
  // Standard input is always the null device.
  std::string outputPath;
};

// The start options of the tunnel client: no window, no console, and all three
// standard streams on the null device.
void HideWindow(ProcessOptions& options);

// A started child process. Move-only. Destruction neither kills nor waits: it
// closes the handles (Windows) and reaps the child only when it has already
// ended (Linux); a child that is still running keeps running. An owner that
// wants the exit result calls Wait, usually on a thread of its own.
//
// Wait and Kill may be called concurrently from different threads; a Kill that
// races with the child's end never reaches another process that took over the
// process id.
class Process {
 public:
  // Starts `path` with the arguments (argv[0] is made from `path`). The child
  // inherits the working directory and the environment, less NOTIFY_SOCKET
  // (the service manager's channel is this process's alone, see
  // service/service_notify.hpp). A `path` without a directory separator is
  // looked up on the search path first, counting only absolute matches. A start that cannot run the
  // executable (missing, not executable, not a program) is an error here, never a child that fails;
  // a missing executable has ErrorKind::NotFound.
  static Result<Process> Start(const std::string& path, const std::vector<std::string>& args,
                               const ProcessOptions& options = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Blocks until the child ends and gives its exit code. A child ended by a
  // signal (Linux) gives 128 plus the signal number; one ended by Kill on
  // Windows gives 1. Later calls give the same code again.
  Result<std::int64_t> Wait();

  // Never blocks: the exit code (as Wait gives it) once the child has ended,
  // nothing while it still runs. For owners that must be able to stop
  // watching a child without waiting for it (the child may outlive them).
  Result<std::optional<std::int64_t>> TryWait();

  // Blocks until the child ends (its exit code, as Wait gives it) or `stop`
  // is requested (nothing; the child keeps running). Both are waited for as
  // events: the child's end through a process descriptor (Linux) or handle
  // (Windows), the stop through a StopSignal.
  Result<std::optional<std::int64_t>> WaitUntil(const std::stop_token& stop);

  // Kills the child at once (Windows: TerminateProcess; Linux: SIGKILL to its
  // process group) without waiting for its end. Killing a child that has
  // already ended is no error.
  Status Kill();

  int Pid() const;

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether an exit code (as Process::Wait gives it) is that of a child ended
// by a request to stop from outside rather than a failure of its own: Linux:
// SIGTERM, SIGINT or SIGHUP (a service manager stopping the whole group, a
// terminal closing); Windows: a console interrupt (STATUS_CONTROL_C_EXIT).
bool EndedByStopRequest(std::int64_t exitCode);

// Whether a process with this id exists (a child that ended but was not yet
// waited for counts as existing on Linux).
bool ProcessExists(int pid);

struct LookPathOptions {
  // Count only matches whose path is absolute: a match found through a
  // relative PATH entry, or (Windows) in the working directory, is skipped.
  bool absoluteOnly = false;
};

// Finds an executable the way the platform's command processor does. A name
// holding a directory separator is checked as given, without searching.
// Otherwise the PATH directories are searched in order (Windows: the working
// directory first). On Windows each extension of PATHEXT is tried (".com",
// ".exe", ".bat", ".cmd" when PATHEXT is empty), after the name as given when
// it already has an extension. Linux: a regular file with execute permission;
// an empty PATH entry means the working directory. Nothing found is an error
// of kind NotFound.
Result<std::string> LookPath(const std::string& name, const LookPathOptions& options = {});

}  // namespace corvane::platform
