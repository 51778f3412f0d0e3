#pragma once
// The operating system's cryptographically secure random source
// (getrandom on Linux, BCryptGenRandom on Windows).

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace corvane::platform {

// Fills the buffer completely, or reports the source's failure.
Status SecureRandom(unsigned char* buf, std::size_t n);

// Exactly 2n lower-case hexadecimal characters from n random bytes. A failing
// source is fatal: nothing runs with a guessable token or file name.
std::string RandomHex(std::size_t n);

}  // namespace corvane::platform
