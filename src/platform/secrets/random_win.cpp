/*
 * Fills a buffer from the system's preferred generator in chunks of at most 0x10000000 bytes,
 * since the call takes a 32-bit length.
 */
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include "platform/secrets/random.hpp"

namespace corvane::platform {

Status SecureRandom(unsigned char* buf, std::size_t n) {
  while (n > 0) {
    ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    NTSTATUS st = BCryptGenRandom(nullptr, buf, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      return Fail("BCryptGenRandom: NTSTATUS 0x" + [&] {
        static const char* d = "0123456789abcdef";
        std::string s;
        // Shifts of 28 down to 0 give eight digits, highest first: 0xC0000001 becomes "c0000001".
        for (int i = 28; i >= 0; i -= 4) s += d[(static_cast<unsigned long>(st) >> i) & 0xf];
        return s;
      }());
    }
    buf += chunk;
    n -= chunk;
  }
  return {};
}

}  // namespace corvane::platform
