#pragma once
// The owner of a file descriptor (file, socket, pipe end, pidfd) on Linux.

#include <unistd.h>

#include "base/unique_handle.hpp"

namespace corvane::platform {

struct FdTraits {
  static int Invalid() noexcept { return -1; }
  static bool Valid(int fd) noexcept { return fd >= 0; }
  static void Close(int fd) noexcept { ::close(fd); }
};

// Destruction closes the descriptor.
using Fd = UniqueHandle<FdTraits>;

}  // namespace corvane::platform
