#include "platform/files/fs.hpp"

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

void RemoveLeftoverTemporaries(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(FsPath(dir), ec)) {
    const std::string name = PathText(entry.path().filename());
    const std::size_t at = name.rfind(".tmp-");
    if (at == std::string::npos || at == 0 || name.size() != at + 5 + 8 ||
        name.find_first_not_of("0123456789abcdef", at + 5) != std::string::npos ||
        !entry.is_regular_file(ec)) {
      continue;
    }
    std::filesystem::remove(entry.path(), ec);
  }
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(FsPath(path), ec);
}

Status RemoveFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::remove(FsPath(path), ec)) {
    if (ec) return Fail("remove " + path + ": " + ec.message());
    return Fail("remove " + path + ": no such file or directory", ErrorKind::NotFound);
  }
  return {};
}

}  // namespace corvane::platform
