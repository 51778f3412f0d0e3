#include <windows.h>

#include <mutex>
#include <optional>

#include "platform/process/interrupt.hpp"

namespace corvane::platform {
namespace {

// How long a closing console window, a logoff or a shutdown waits for the
// program's own stop (the system ends the process soon after anyway).
constexpr DWORD kEndingWait = 4500;

std::mutex gMu;
std::optional<std::stop_source> gSource;

// Set once the watch is gone: the program has stopped. Made once and kept for
// the life of the process, so a handler still waiting never holds a closed
// handle.
HANDLE StoppedEvent() {
  static const HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return stopped;
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  {
    std::lock_guard lock(gMu);
    if (!gSource) return FALSE;
    gSource->request_stop();
  }
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: first let the program finish
      // its stop (tunnel down, lock released, endpoint file gone).
      if (StoppedEvent() != nullptr) WaitForSingleObject(StoppedEvent(), kEndingWait);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

struct InterruptWatch::Impl {};

InterruptWatch::InterruptWatch(std::stop_source source) : impl_(std::make_unique<Impl>()) {
  if (StoppedEvent() != nullptr) ResetEvent(StoppedEvent());
  {
    std::lock_guard lock(gMu);
    gSource = std::move(source);
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptWatch::~InterruptWatch() {
  {
    std::lock_guard lock(gMu);
    gSource.reset();
  }
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  // A closing window's handler may be waiting for this.
  if (StoppedEvent() != nullptr) SetEvent(StoppedEvent());
}

}  // namespace corvane::platform
