/*
 * Portable part of the file layer, built on std::filesystem: UTF-8 strings become native paths
 * through FsPath and come back through PathText. MkdirAll, RemoveTree and RemoveFile report
 * failure as a Status with the operation, the path and the system's text. RemoveTree repeats whole
 * passes of RemovePass until one succeeds or its time is up.
 */
#include "platform/files/fs.hpp"

#include <system_error>
#include <thread>
#include <vector>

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
    // The suffix must end the name: in "identity.json.tmp-0a1b2c3d" it starts at 13, and 13 + 5 +
    // 8 is the size, 26. A start at 0 means there is no target name before it, so the file stays.
    if (at == std::string::npos || at == 0 || name.size() != at + 5 + 8 ||
        name.find_first_not_of("0123456789abcdef", at + 5) != std::string::npos ||
        !entry.is_regular_file(ec)) {
      continue;
    }
    std::filesystem::remove(entry.path(), ec);
  }
}

namespace {

namespace fs = std::filesystem;

bool Vanished(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// One pass over the tree, children before their folder. The first failure
// other than a vanished entry, or none.
std::error_code RemovePass(const fs::path& path) {
  std::error_code ec;
  // Does not follow links, so a link to a folder is not a directory here and only the link itself
  // is removed below.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return Vanished(ec) ? std::error_code{} : ec;
  if (fs::is_directory(status)) {
    // Listed first, removed after: removing while iterating is what the
    // library's own remove_all trips over.
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    if (ec && !Vanished(ec)) return ec;
    std::error_code first;
    // Goes on after a failure, so one stuck child does not keep its siblings from being removed in
    // this pass.
    for (const fs::path& child : children) {
      if (std::error_code failed = RemovePass(child); failed && !first) first = failed;
    }
    // The folder still has an entry; returning here reports that entry's error instead of a "not
    // empty" from the folder.
    if (first) return first;
  }
  fs::remove(path, ec);
  return ec && !Vanished(ec) ? ec : std::error_code{};
}

}  // namespace

Status RemoveTree(const std::string& path, std::chrono::milliseconds patience) {
  constexpr std::chrono::milliseconds kPause{20};
  const fs::path root = FsPath(path);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const std::error_code ec = RemovePass(root);
    if (!ec) return {};
    // Checked after a pass, so even a patience of zero gets one full try.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("remove " + path + ": " + ec.message());
    }
    std::this_thread::sleep_for(kPause);
  }
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(FsPath(path), ec);
}

Status RemoveFile(const std::string& path) {
  std::error_code ec;
  // The library returns false both for a failure and for a missing file; only the first sets ec.
  if (!std::filesystem::remove(FsPath(path), ec)) {
    if (ec) return Fail("remove " + path + ": " + ec.message());
    return Fail("remove " + path + ": no such file or directory", ErrorKind::NotFound);
  }
  return {};
}

}  // namespace corvane::platform
