#include <windows.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files/security_win.hpp"
#include "platform/handle_win.hpp"
#include "platform/session/instance_channel.hpp"
#include "platform/session/instance_lock.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kReadChunk = 4096;
constexpr DWORD kPipeBuffer = 16 * 1024;

std::string LastError(std::string_view what) {
  return std::string(what) + ": " + WinErrorText(GetLastError());
}

// A backslash would reach into another object namespace (for the mutex) or
// another pipe path, so names are plain.
Status CheckName(const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos) {
    return Fail("instance channel: bad name: " + name);
  }
  return {};
}

std::wstring PipePath(const std::string& name) { return L"\\\\.\\pipe\\" + Widen(name); }

// Milliseconds left until the deadline, at least 0.
DWORD Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

WinHandle ManualResetEvent() { return WinHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// Cancels a pending overlapped operation and waits until the system no longer
// uses its OVERLAPPED and buffer.
void CancelAndWait(HANDLE h, OVERLAPPED& ov) {
  CancelIoEx(h, &ov);
  DWORD ignored = 0;
  GetOverlappedResult(h, &ov, &ignored, TRUE);
}

// The only instance of the pipe. The first-instance flag makes creation fail
// when anyone already owns the name, and one instance at most means nobody
// can add a rival instance beside ours; later senders wait for it instead.
Result<WinHandle> CreateServerPipe(const std::string& name) {
  // Only this account may open the pipe.
  Result<std::unique_ptr<SecurityAttributes>> security = SecurityAttributes::ThisAccountOnly();
  if (!security) return std::unexpected(security.error());
  WinHandle pipe(
      CreateNamedPipeW(PipePath(name).c_str(),
                       PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, 0, kPipeBuffer, 0, (*security)->Get()));
  const std::string taken = "instance channel: the pipe " + name + " is owned by another program";
  if (!pipe) {
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) return Fail(taken);
    return Fail("instance channel: CreateNamedPipeW " + name + ": " + WinErrorText(err));
  }
  // Where the first-instance flag is not honoured (as under emulators), a
  // pipe made earlier by someone else would take ours as a further instance.
  DWORD instances = 0;
  if (!GetNamedPipeHandleStateW(pipe.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0)) {
    return Fail(LastError("instance channel: GetNamedPipeHandleStateW"));
  }
  if (instances != 1) return Fail(taken);
  return pipe;
}

}  // namespace

struct InstanceListener::Impl {
  InstanceLock lock;
  WinHandle pipe;
  WinHandle stop;
  WinHandle io;
  Handler handler;
  Options options;
  std::jthread thread;

  // Waits for the pending operation or the stop event, at most `ms`. True
  // when the operation completed (successfully or not); otherwise it has been
  // cancelled.
  bool Await(OVERLAPPED& ov, DWORD ms) {
    HANDLE events[2] = {io.get(), stop.get()};
    if (WaitForMultipleObjects(2, events, FALSE, ms) == WAIT_OBJECT_0) return true;
    CancelAndWait(pipe.get(), ov);
    return false;
  }

  enum class Connect { Connected, Failed, Stopping };

  Connect AwaitClient() {
    OVERLAPPED ov{};
    ov.hEvent = io.get();
    ResetEvent(io.get());
    if (!ConnectNamedPipe(pipe.get(), &ov)) {
      DWORD err = GetLastError();
      // A client that came (and maybe already left) before the call still
      // counts: its bytes are read like any other's.
      if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) return Connect::Connected;
      if (err != ERROR_IO_PENDING) return Connect::Failed;
      if (!Await(ov, INFINITE)) return Connect::Stopping;
    }
    DWORD ignored = 0;
    return GetOverlappedResult(pipe.get(), &ov, &ignored, FALSE) ? Connect::Connected
                                                                 : Connect::Failed;
  }

  // The whole message of the connected client, ended by the client closing
  // its side; nothing when it is too long, too slow, or the listener stops.
  std::optional<std::string> Receive() {
    std::string message;
    Clock::time_point deadline = Clock::now() + options.readTimeout;
    char buf[kReadChunk];
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = io.get();
      if (!ReadFile(pipe.get(), buf, sizeof(buf), nullptr, &ov)) {
        DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE) return message;
        if (err != ERROR_IO_PENDING || !Await(ov, Remaining(deadline))) return std::nullopt;
      }
      DWORD n = 0;
      if (!GetOverlappedResult(pipe.get(), &ov, &n, FALSE)) {
        if (GetLastError() == ERROR_BROKEN_PIPE) return message;
        return std::nullopt;
      }
      if (message.size() + n > options.maxMessageBytes) return std::nullopt;
      message.append(buf, n);
    }
  }

  void Run() {
    for (;;) {
      Connect state = AwaitClient();
      if (state == Connect::Stopping) return;
      std::optional<std::string> message;
      if (state == Connect::Connected) message = Receive();
      DisconnectNamedPipe(pipe.get());
      if (message) handler(std::move(*message));
      // A pipe that keeps failing must not spin; the stop event still ends the wait.
      if (state == Connect::Failed && WaitForSingleObject(stop.get(), 100) == WAIT_OBJECT_0) {
        return;
      }
      if (WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0) return;
    }
  }
};

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceListener::~InstanceListener() {
  SetEvent(impl_->stop.get());
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<InstanceListener>> InstanceListener::Listen(const std::string& name,
                                                                   Handler handler,
                                                                   Options options) {
  if (Status st = CheckName(name); !st) return std::unexpected(st.error());
  auto impl = std::make_unique<Impl>();
  // Local\ scopes the name to this logon session: each user's console is its own.
  Result<InstanceLock> lock = InstanceLock::Acquire("Local\\" + name);
  if (!lock) return Fail(Error::Wrap("instance channel", lock.error()));
  impl->lock = std::move(*lock);
  Result<WinHandle> pipe = CreateServerPipe(name);
  if (!pipe) return std::unexpected(pipe.error());
  impl->pipe = std::move(*pipe);
  impl->stop = ManualResetEvent();
  impl->io = ManualResetEvent();
  if (!impl->stop || !impl->io) return Fail(LastError("instance channel: CreateEventW"));
  impl->handler = std::move(handler);
  impl->options = options;
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] { raw->Run(); });
  return std::unique_ptr<InstanceListener>(new InstanceListener(std::move(impl)));
}

namespace {

// Opens the listener's pipe, waiting while it serves another sender.
Result<WinHandle> OpenClientPipe(const std::string& name, Clock::time_point deadline) {
  const std::wstring path = PipePath(name);
  for (;;) {
    // Identification only: a pipe server may learn who we are, never act as us.
    WinHandle pipe(CreateFileW(
        path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) return pipe;
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) {
      return Fail("instance channel: nobody listens on " + name, ErrorKind::NotFound);
    }
    if (err != ERROR_PIPE_BUSY) {
      return Fail("instance channel: open " + name + ": " + WinErrorText(err));
    }
    // 0 would mean the pipe's default wait, so time is up before that.
    DWORD left = Remaining(deadline);
    if (left == 0) return Fail("instance channel: " + name + " stayed busy", ErrorKind::Timeout);
    WaitNamedPipeW(path.c_str(), left);
  }
}

Status WriteAll(HANDLE pipe, std::string_view message, Clock::time_point deadline) {
  WinHandle done = ManualResetEvent();
  if (!done) return Fail(LastError("instance channel: CreateEventW"));
  while (!message.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(message.size(), kPipeBuffer));
    if (!WriteFile(pipe, message.data(), chunk, nullptr, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return Fail(LastError("instance channel: write"));
      if (WaitForSingleObject(done.get(), Remaining(deadline)) != WAIT_OBJECT_0) {
        CancelAndWait(pipe, ov);
        return Fail("instance channel: write timed out", ErrorKind::Timeout);
      }
    }
    DWORD n = 0;
    if (!GetOverlappedResult(pipe, &ov, &n, FALSE))
      return Fail(LastError("instance channel: write"));
    message.remove_prefix(n);
  }
  return {};
}

}  // namespace

Status SendToInstance(const std::string& name, std::string_view message,
                      std::chrono::milliseconds timeout) {
  if (Status st = CheckName(name); !st) return st;
  Clock::time_point deadline = Clock::now() + timeout;
  Result<WinHandle> pipe = OpenClientPipe(name, deadline);
  if (!pipe) return std::unexpected(pipe.error());
  if (Status st = WriteAll(pipe->get(), message, deadline); !st) return st;
  // The running instance may then bring its window to the front, which
  // Windows allows only when the foreground process (this launch) says so.
  ULONG server = 0;
  if (GetNamedPipeServerProcessId(pipe->get(), &server)) AllowSetForegroundWindow(server);
  return {};
}

}  // namespace corvane::platform
