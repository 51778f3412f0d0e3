#include "common/keys/keys.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/random.hpp"

namespace corvane::keys {

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string RandomHex(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (n > 0) {
    Status st = platform::SecureRandom(buf.data(), n);
    if (!st) {
      std::string text = "keys: secure random source unavailable: " + st.error().Text() + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      std::abort();
    }
  }
  return Hex(buf.data(), n);
}

std::string NewIPCToken() { return RandomHex(24); }
std::string NewMachineKey() { return RandomHex(32); }

}  // namespace corvane::keys
