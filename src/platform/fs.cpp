/*
 * Converts between UTF-8 text and filesystem paths, and wraps std::filesystem calls so that their
 * failures come back as values through error codes.
 */
#include "platform/fs.hpp"

#include <system_error>

namespace corvane::platform {

std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

Status MkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(FsPath(path), ec);
  if (ec) return Fail("mkdir " + path + ": " + ec.message());
  return {};
}

// An error while looking, such as a denied parent, also gives false.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(FsPath(path), ec);
}

Status RemoveFile(const std::string& path) {
  std::error_code ec;
  // remove() returns false without an error code when nothing was there, which sets NotFound apart
  // from real failures.
  if (!std::filesystem::remove(FsPath(path), ec)) {
    if (ec) return Fail("remove " + path + ": " + ec.message());
    return Fail("remove " + path + ": no such file or directory", ErrorKind::NotFound);
  }
  return {};
}

}  // namespace corvane::platform
