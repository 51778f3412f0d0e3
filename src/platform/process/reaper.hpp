#pragma once
// Collects the end of child processes that are left to run on their own (the
// console's agent): the owner hands a started child over and forgets it; when
// the child ends, its exit is collected and ignored, so no finished process
// lingers in the process table.
//
// Destruction returns at once and never waits for a child: children still
// running keep running and are simply no longer watched (on Linux such a
// child, should it end later, stays unreaped until this process exits).
//
// Linux: one thread polls a pidfd per child together with a wake-up eventfd.
// Windows: a process that has ended leaves nothing behind once the last handle
// to it is closed, so an adopted child's handles are closed at once and no
// thread is needed.

#include <cstddef>
#include <memory>

#include "platform/process/process.hpp"

namespace corvane::platform {

class Reaper {
 public:
  Reaper();
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void Adopt(Process child);

  // Children adopted and not yet collected (always 0 on Windows).
  std::size_t Pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
