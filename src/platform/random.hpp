#pragma once
// The operating system's cryptographically secure random source
// (getrandom on Linux, BCryptGenRandom on Windows).

#include <cstddef>

#include "common/error/error.hpp"

namespace corvane::platform {

// Fills the buffer completely, or reports the source's failure.
Status SecureRandom(unsigned char* buf, std::size_t n);

}  // namespace corvane::platform
