/*
 * Runs and finds programs on Windows. Start resolves the program with LookPath, opens its standard
 * handles, names them in an InheritList and calls CreateProcessW; the process handle then lives in
 * State, through which the waiting and killing methods act. Children that must die with this
 * process are created suspended and join one shared job before they run. LookPath walks the PATH
 * directories and lets FindExecutable try the PATHEXT extensions in each. System failures become
 * Errors that carry the Windows error text.
 */
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/pathutil.hpp"
#include "platform/handle_win.hpp"
#include "platform/process/cmdline.hpp"
#include "platform/process/process.hpp"
#include "platform/process/stop_signal.hpp"
#include "platform/session/env.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {

// The process handle keeps the process object, and with it the pid, alive
// until it is closed, so Wait and Kill always address this child.
// Closing the handle leaves the process running.
struct Process::State {
  WinHandle process;
  DWORD pid = 0;
};

namespace {

// A process attribute list naming the only handles the child inherits.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (ready_) DeleteProcThreadAttributeList(List());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  // Call once, before List is handed to CreateProcessW. The first initialize call only reports the
  // size the buffer needs; the second builds the list in it. The list refers to the memory of
  // handles_ without copying it, so this object has to outlive the process creation.
  bool Init() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    if (!InitializeProcThreadAttributeList(List(), 1, 0, &size)) return false;
    // Set before the update, so the destructor also releases a list whose update failed.
    ready_ = true;
    return UpdateProcThreadAttribute(List(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST List() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  bool ready_ = false;
};

// Only a missing file or path counts as NotFound, so callers can tell a missing program from other
// failures.
Error WinError(const std::string& what, DWORD code) {
  bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error(what + ": " + WinErrorText(code),
               missing ? ErrorKind::NotFound : ErrorKind::Generic);
}

// The job of the children that die with this process: killed together when
// its last handle closes, which the system does when this process ends,
// however it ends. Made on first use and kept for the life of the process.
HANDLE OwnedChildrenJob() {
  // A job whose limit could not be set would not end its children, so it is dropped. The null
  // handle is then kept too: creation is not tried again, and later callers get null.
  static const WinHandle job = [] {
    WinHandle j(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (j && !SetInformationJobObject(j.get(), JobObjectExtendedLimitInformation, &limits,
                                      sizeof limits)) {
      j.reset();
    }
    return j;
  }();
  return job.get();
}

// Whether this process runs in a job that lets its children leave it.
bool MayBreakAway() {
  // A child asking to leave a job that forbids it fails to start, so Start requests the breakaway
  // only when this returns true. Outside a job, or when a query fails, the answer is false and the
  // child starts without the request.
  BOOL inJob = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob) return false;
  JOBOBJECT_BASIC_LIMIT_INFORMATION limits{};
  if (!QueryInformationJobObject(nullptr, JobObjectBasicLimitInformation, &limits, sizeof limits,
                                 nullptr)) {
    return false;
  }
  return (limits.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0;
}

// Puts a child created suspended into the job of children that die with
// this process, then lets it run; a child that cannot be put there is ended.
Status JoinOwnedJobAndRun(const PROCESS_INFORMATION& pi, const std::string& exe) {
  HANDLE job = OwnedChildrenJob();
  if (job == nullptr || !AssignProcessToJobObject(job, pi.hProcess)) {
    // Read before TerminateProcess can overwrite it. The child is still suspended here, so it ends
    // without having run any of its code.
    DWORD err = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    return Fail(WinError("start " + exe + ": job object", err));
  }
  ResumeThread(pi.hThread);
  return {};
}

// The TRUE makes the handle inheritable, which a handle in the attribute list must be. Sharing
// read, write and delete lets others read, rename or remove an output file while the child holds
// it.
HANDLE OpenInheritable(const std::wstring& name, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &sa, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool IsFile(const std::string& path) {
  DWORD attr = GetFileAttributesW(Widen(path).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Lowercase extensions with a leading dot, in PATHEXT order: "EXE;;.Bat" gives ".exe" and ".bat".
// An unset or empty list falls back to the four below.
std::vector<std::string> Extensions() {
  std::vector<std::string> exts;
  std::string list = GetEnv("PATHEXT").value_or("");
  std::size_t begin = 0;
  while (begin <= list.size()) {
    // Without a further semicolon, find gives npos and min clamps it to the size; begin then
    // becomes size + 1, which ends the loop.
    std::size_t end = std::min(list.find(';', begin), list.size());
    std::string ext = list.substr(begin, end - begin);
    begin = end + 1;
    if (ext.empty()) continue;
    std::string lower = ext.front() == '.' ? "" : ".";
    for (char c : ext) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    exts.push_back(std::move(lower));
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

// The dot must come after the last separator: in "C:\dir.d\tool" the dot is at 6 and the separator
// at 8, so there is no extension.
bool HasExtension(const std::string& path) {
  std::size_t dot = path.rfind('.');
  std::size_t sep = path.find_last_of(":\\/");
  return dot != std::string::npos && (sep == std::string::npos || sep < dot);
}

// A name with an extension is tried as it stands first, then with each extension added, so
// "tool.v2" can still find "tool.v2.exe". A file without an extension is never matched by its bare
// name.
std::optional<std::string> FindExecutable(const std::string& file,
                                          const std::vector<std::string>& exts) {
  if (HasExtension(file) && IsFile(file)) return file;
  for (const auto& ext : exts) {
    if (IsFile(file + ext)) return file + ext;
  }
  return std::nullopt;
}

// PATH entries split at semicolons; a quoted stretch may hold semicolons and
// loses its quotes.
std::vector<std::string> SplitPathList(const std::string& list) {
  std::vector<std::string> dirs;
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      dirs.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last entry has no semicolon after it. An empty list therefore yields one empty entry,
  // which LookPath reads as the working directory.
  dirs.push_back(cur);
  return dirs;
}

}  // namespace

// Clearing the path also makes Start send the child's output to NUL.
void HideWindow(ProcessOptions& options) {
  options.hideWindow = true;
  options.outputPath.clear();
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept = default;
Process::~Process() = default;

Result<Process> Process::Start(const std::string& path, const std::vector<std::string>& args,
                               const ProcessOptions& options) {
  // A bare name is looked up in absolute directories only, so a program in the working directory
  // is not started by its name alone.
  bool bare = path.find_first_of(":\\/") == std::string::npos;
  auto exe = LookPath(path, {.absoluteOnly = bare});
  if (!exe) return Fail(exe.error());

  WinHandle in(OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING));
  if (!in) return Fail(WinError("open NUL", GetLastError()));
  // Append access without general write access puts each write at the end of the file, so earlier
  // output is kept. Standard output and standard error share this handle.
  WinHandle out(options.outputPath.empty()
                    ? OpenInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING)
                    : OpenInheritable(Widen(options.outputPath), FILE_APPEND_DATA | SYNCHRONIZE,
                                      OPEN_ALWAYS));
  if (!out) {
    return Fail(
        WinError("open " + (options.outputPath.empty() ? std::string("NUL") : options.outputPath),
                 GetLastError()));
  }
  InheritList inherit({in.get(), out.get()});
  if (!inherit.Init()) return Fail(WinError("start " + *exe, GetLastError()));

  STARTUPINFOEXW si{};
  // The size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below; the attribute
  // list is read only with both.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = out.get();
  si.lpAttributeList = inherit.List();
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (options.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  if (options.newProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;
  // Suspended until it is in the job; otherwise it could start children of its own outside the job
  // first.
  if (options.dieWithOwner) flags |= CREATE_SUSPENDED;
  if (options.independent && MayBreakAway()) flags |= CREATE_BREAKAWAY_FROM_JOB;

  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), args.begin(), args.end());
  // CreateProcessW may write to the command line, so it gets a mutable buffer. The program to run
  // is named separately by app.
  std::wstring line = Widen(WindowsCommandLine(argv));
  std::wstring app = Widen(*exe);
  PROCESS_INFORMATION pi{};
  // Inheritance must be on for the handle list to work; the list then narrows it to the two
  // handles. The null environment and directory give the child this process's own.
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return Fail(WinError("start " + *exe, GetLastError()));
  }
  // Closes the thread handle on return; it has to stay open until JoinOwnedJobAndRun has resumed
  // the thread.
  WinHandle thread(pi.hThread);
  auto state = std::make_unique<State>();
  state->process.reset(pi.hProcess);
  if (options.dieWithOwner) {
    if (Status joined = JoinOwnedJobAndRun(pi, *exe); !joined) return Fail(joined.error());
  }
  state->pid = pi.dwProcessId;
  return Process(std::move(state));
}

// Blocks until the child ends. The handle stays open, so later calls return the same code.
Result<std::int64_t> Process::Wait() {
  if (WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return Fail(WinError("wait", GetLastError()));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(state_->process.get(), &code))
    return Fail(WinError("wait", GetLastError()));
  return static_cast<std::int64_t>(code);
}

Result<std::optional<std::int64_t>> Process::TryWait() {
  DWORD r = WaitForSingleObject(state_->process.get(), 0);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  if (r != WAIT_OBJECT_0) return Fail(WinError("wait", GetLastError()));
  DWORD code = 0;
  if (!GetExitCodeProcess(state_->process.get(), &code))
    return Fail(WinError("wait", GetLastError()));
  return static_cast<std::int64_t>(code);
}

// Returns the exit code, or nullopt once a stop is requested; the child then keeps running. A
// token that cannot be stopped leaves only the process to wait on.
Result<std::optional<std::int64_t>> Process::WaitUntil(const std::stop_token& stop) {
  const StopSignal stopped(stop);
  HANDLE handles[2] = {state_->process.get(), stopped.Get()};
  DWORD r = WaitForMultipleObjects(handles[1] != nullptr ? 2 : 1, handles, FALSE, INFINITE);
  // With both handles signaled the lower index is reported, so a child that has ended gives its
  // exit code even if a stop came too.
  if (r == WAIT_OBJECT_0 + 1) return std::nullopt;
  if (r != WAIT_OBJECT_0) return Fail(WinError("wait", GetLastError()));
  return TryWait();
}

// Termination is only started here; use Wait to know that the child has ended, with exit code 1.
Status Process::Kill() {
  if (TerminateProcess(state_->process.get(), 1)) return {};
  DWORD err = GetLastError();
  // Terminating a process that has already ended fails; that is no error here.
  if (WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0) return {};
  return Fail(WinError("kill", err));
}

// A moved-from Process has no state and reports -1.
int Process::Pid() const { return state_ ? static_cast<int>(state_->pid) : -1; }

bool EndedByStopRequest(std::int64_t exitCode) {
  // Going through DWORD avoids sign extension, matching the codes Wait returns: 0xC000013A is
  // 3221225786, not a negative number.
  return exitCode == static_cast<std::int64_t>(static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
}

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  WinHandle h(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  // Being refused access still proves that a process with this pid exists.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process can still be opened while someone holds a handle to it, so only one that is
  // not yet signaled counts.
  return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

Result<std::string> LookPath(const std::string& name, const LookPathOptions& options) {
  std::vector<std::string> exts = Extensions();
  // A name with a separator or drive colon is not searched for in PATH, and absoluteOnly does not
  // apply to it.
  if (name.find_first_of(":\\/") != std::string::npos) {
    if (auto found = FindExecutable(name, exts)) return *found;
    return Fail(Error("exec: \"" + name + "\": file does not exist", ErrorKind::NotFound));
  }
  // The working directory comes first, as in the command processor.
  std::vector<std::string> dirs{"."};
  for (auto& dir : SplitPathList(GetEnv("PATH").value_or(""))) dirs.push_back(std::move(dir));
  for (const auto& dir : dirs) {
    std::string base = dir.empty() ? "." : dir;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    bool absolute = pathutil::IsAbs(base, pathutil::Style::Windows);
    if (options.absoluteOnly && !absolute) continue;
    if (auto found = FindExecutable(base + name, exts)) return *found;
  }
  return Fail(
      Error("exec: \"" + name + "\": executable file not found in %PATH%", ErrorKind::NotFound));
}

}  // namespace corvane::platform
