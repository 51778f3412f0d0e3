/*
 * Fills a buffer from getrandom in a loop, because one call may deliver fewer bytes than asked
 * for, and a call interrupted by a signal is simply repeated.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/secrets/random.hpp"

namespace corvane::platform {

Status SecureRandom(unsigned char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace corvane::platform
