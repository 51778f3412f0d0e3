#pragma once
// A named lock that at most one process holds at a time, released when its
// holder lets go or dies. Windows: a named mutex (a "Global\" name spans all
// sessions of the machine). Linux: an abstract Unix socket bound to the name,
// which the kernel frees with the process, so no file can go stale.

#include <string>

#include "base/error.hpp"

namespace corvane::platform {

// Move-only; destruction releases the lock (closes the handle or socket).
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool Held() const;
  void Release();

  // Takes the lock. When another process holds it (or, on Windows, holds it
  // under an account whose mutex this process may not open) the error has
  // ErrorKind::Busy.
  static Result<InstanceLock> Acquire(const std::string& name);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace corvane::platform
