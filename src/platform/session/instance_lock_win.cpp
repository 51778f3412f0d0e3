#include <windows.h>

#include "platform/files/security_win.hpp"
#include "platform/session/instance_lock.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {

void InstanceLock::Traits::Close(std::intptr_t h) noexcept {
  CloseHandle(reinterpret_cast<HANDLE>(h));
}

Result<InstanceLock> InstanceLock::Acquire(const std::string& name) {
  // Only this account may open the mutex; another account's attempt is
  // refused, which tells it the name is taken.
  Result<std::unique_ptr<SecurityAttributes>> security = SecurityAttributes::ThisAccountOnly();
  if (!security) return std::unexpected(security.error());
  HANDLE h = CreateMutexW((*security)->Get(), TRUE, Widen(name).c_str());
  DWORD err = GetLastError();
  if (h != nullptr && err == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return Fail("instance lock held: " + name, ErrorKind::Busy);
  }
  if (h == nullptr) {
    if (err == ERROR_ACCESS_DENIED) return Fail("instance lock held: " + name, ErrorKind::Busy);
    return Fail("CreateMutexW " + name + ": " + WinErrorText(err));
  }
  InstanceLock lock;
  lock.held_.reset(reinterpret_cast<std::intptr_t>(h));
  return lock;
}

}  // namespace corvane::platform
