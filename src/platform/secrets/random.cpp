/*
 * Turns bytes from SecureRandom into hexadecimal text. When the source fails, the reason is
 * written to stderr before abort ends the process. A request for zero bytes skips the source.
 */
#include "platform/secrets/random.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/hex.hpp"

namespace corvane::platform {

std::string RandomHex(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (n > 0) {
    Status st = SecureRandom(buf.data(), n);
    if (!st) {
      std::string text = "keys: secure random source unavailable: " + st.error().Text() + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      std::abort();
    }
  }
  return Hex(buf.data(), n);
}

}  // namespace corvane::platform
