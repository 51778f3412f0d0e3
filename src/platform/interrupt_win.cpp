/*
 * Turns Ctrl+C and Ctrl+Break into a stop request on the one process-wide source, guarded by gMu
 * because the system runs the handler on a thread of its own.
 */
#include <windows.h>

#include <mutex>
#include <optional>

#include "platform/interrupt.hpp"

namespace corvane::platform {
namespace {

std::mutex gMu;
std::optional<std::stop_source> gSource;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  // FALSE passes other events, such as closing the console, on to the next handler.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(gMu);
  if (gSource) gSource->request_stop();
  return TRUE;
}

}  // namespace

struct InterruptWatch::Impl {};

InterruptWatch::InterruptWatch(std::stop_source source) : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(gMu);
    gSource = std::move(source);
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptWatch::~InterruptWatch() {
  // Unregistered before the source is cleared; an event already under way finds gSource empty and
  // does nothing.
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  std::lock_guard lock(gMu);
  gSource.reset();
}

}  // namespace corvane::platform
