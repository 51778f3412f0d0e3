#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/env.hpp"
#include "platform/random.hpp"
#include "platform/tempdir.hpp"

namespace corvane::platform {
namespace {

// Names tried before giving up when every one of them is taken.
constexpr int kAttempts = 100;

Result<std::string> RandomDigits() {
  std::uint32_t n = 0;
  auto st = SecureRandom(reinterpret_cast<unsigned char*>(&n), sizeof n);
  if (!st) return Fail(st.error());
  return std::to_string(n);
}

}  // namespace

std::string TempDirPath() {
  std::string dir = GetEnv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<std::string> MakePrivateTempDir(const std::string& prefix) {
  const std::string base = TempDirPath();
  for (int attempt = 0;; ++attempt) {
    auto digits = RandomDigits();
    if (!digits) return Fail(digits.error());
    std::string path = base + "/" + prefix + *digits;
    // mkdir never opens an existing entry, so the directory is always ours.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    int err = errno;
    if (err != EEXIST || attempt + 1 >= kAttempts) {
      return Fail(Error("mkdir " + path + ": " + std::strerror(err),
                        err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
    }
  }
}

}  // namespace corvane::platform
