/*
 * Creates uniquely named private directories under the platform's temporary directory and removes
 * such trees without reporting errors. The platform's own CreatePrivateDir both tests and claims a
 * name in one step.
 */
#include "platform/files/tempdir.hpp"

#include <cstdint>

#include "platform/files/fs.hpp"
#include "platform/secrets/random.hpp"

namespace corvane::platform {
namespace {

// Names tried before giving up when every one of them is taken.
constexpr int kAttempts = 100;

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Gives 1 to 10 digits, from "0" to "4294967295".
Result<std::string> RandomDigits() {
  std::uint32_t n = 0;
  auto st = SecureRandom(reinterpret_cast<unsigned char*>(&n), sizeof n);
  if (!st) return Fail(st.error());
  return std::to_string(n);
}

}  // namespace

Result<std::string> MakePrivateTempDir(const std::string& prefix) {
  const std::string base = TempDirPath();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto digits = RandomDigits();
    if (!digits) return Fail(digits.error());
    std::string path = base + kSeparator + prefix + *digits;
    // Only a taken name (false) leads to another attempt. An error such as a missing base
    // directory would repeat for every name, so it ends the loop at once.
    Result<bool> created = detail::CreatePrivateDir(path);
    if (!created) return Fail(created.error());
    if (*created) return path;
  }
  return Fail("mkdir " + base + kSeparator + prefix + "*: every name tried is taken");
}

void RemoveAllQuiet(const std::string& path) {
  if (path.empty()) return;
  (void)RemoveTree(path);
}

}  // namespace corvane::platform
