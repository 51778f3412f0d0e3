/*
 * Uses the existence of a named mutex as the lock, not its ownership: whoever creates the object
 * holds the lock, and closing the last handle removes the name. A null handle_ means not held, and
 * moves leave the source null so that the handle is closed once.
 */
#include <windows.h>

#include <utility>

#include "platform/instance_lock.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::InstanceLock(InstanceLock&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    Release();
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

bool InstanceLock::Held() const { return handle_ != nullptr; }

void InstanceLock::Release() {
  if (handle_ != nullptr) {
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
  }
}

Result<InstanceLock> InstanceLock::Acquire(const std::string& name) {
  HANDLE h = CreateMutexW(nullptr, TRUE, Widen(name).c_str());
  // Read before any other call can replace it; it matters even when CreateMutexW succeeds.
  DWORD err = GetLastError();
  if (h != nullptr && err == ERROR_ALREADY_EXISTS) {
    // An existing mutex is opened as well, and keeping this handle would hold the name after its
    // real holder is gone.
    CloseHandle(h);
    return Fail("instance lock held: " + name, ErrorKind::Busy);
  }
  if (h == nullptr) {
    if (err == ERROR_ACCESS_DENIED) return Fail("instance lock held: " + name, ErrorKind::Busy);
    return Fail("CreateMutexW " + name + ": " + WinErrorText(err));
  }
  InstanceLock lock;
  lock.handle_ = h;
  return lock;
}

}  // namespace corvane::platform
