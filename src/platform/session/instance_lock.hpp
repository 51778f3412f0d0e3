#pragma once
// A named lock that at most one process holds at a time, released when its
// holder lets go or dies. Windows: a named mutex (a "Global\" name spans all
// sessions of the machine). Linux: an abstract Unix socket bound to the name,
// which the kernel frees with the process, so no file can go stale.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/unique_handle.hpp"

namespace corvane::platform {

// Move-only; destruction releases the lock (closes the handle or socket).
class InstanceLock {
 public:
  bool Held() const { return static_cast<bool>(held_); }
  void Release() { held_.reset(); }

  // Takes the lock. When another process holds it (or, on Windows, holds it
  // under an account whose mutex this process may not open) the error has
  // ErrorKind::Busy.
  static Result<InstanceLock> Acquire(const std::string& name);

 private:
  // The mutex handle or the socket's descriptor, as a number.
  struct Traits {
    static std::intptr_t Invalid() noexcept { return -1; }
    static bool Valid(std::intptr_t h) noexcept { return h >= 0; }
    static void Close(std::intptr_t h) noexcept;
  };
  UniqueHandle<Traits> held_;
};

}  // namespace corvane::platform
