/*
 * Deletes a directory tree and discards any error; an empty path is ignored.
 */
#include "platform/tempdir.hpp"

#include <filesystem>
#include <system_error>

#include "platform/fs.hpp"

namespace corvane::platform {

void RemoveAllQuiet(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(FsPath(path), ec);
}

}  // namespace corvane::platform
