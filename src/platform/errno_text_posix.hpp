#pragma once
// The system's text for an errno value, thread-safe, on Linux.

#include <string.h>

#include <string>

namespace corvane::platform {

inline std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
}

}  // namespace corvane::platform
