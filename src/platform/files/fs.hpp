#pragma once
// Files as the programs keep them: whole-file reads that tell "does not exist"
// (ErrorKind::NotFound) and "not allowed" (ErrorKind::Denied) apart, whole-file writes with
// owner-only permission, atomic replacement (temporary file in the same folder, flush, rename; on
// Linux the folder is flushed too) for files that must never be seen
// half-written, and directory creation. A file written atomically may be
// opened to one group's reading (FileAccess), as the agent's endpoint file is
// for the accounts allowed to control it. A file that is a symbolic link (on
// Windows any reparse point) is never followed: reads and writes of it fail.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane::platform {

// A filesystem path from UTF-8 text (on Windows std::string paths would be
// read in the ANSI code page).
std::filesystem::path FsPath(const std::string& utf8);
std::string PathText(const std::filesystem::path& p);

Result<std::string> ReadFile(const std::string& path);
// Creates or truncates the file, mode 0600 on Linux.
Status WriteFile(const std::string& path, const std::string& data);
// Who besides the owner may read a file.
struct FileAccess {
  // Linux: a group whose members may read the file: mode 0640 with that
  // group, whatever the umask. Windows has no group of a file: asking for one
  // is an error there.
  std::optional<std::string> readerGroup;
  // Windows: accounts (SID text) that may read the file as well; it gets its
  // own list. Linux: not used.
  std::vector<std::string> readerSids;
};

// Writes a sibling temporary file (0600, or 0640 with the reader group),
// flushes it to disk and renames it over the path, so readers see the old or
// the new content, never a mix. An unknown group is an error and leaves the
// path as it was.
Status WriteFileAtomic(const std::string& path, const std::string& data,
                       const FileAccess& access = {});
// Deletes what an interrupted WriteFileAtomic left in `dir` (its temporary
// files, "<name>.tmp-<8 hex digits>"); nothing else. For a directory whose
// writer holds it alone, at that writer's start.
void RemoveLeftoverTemporaries(const std::string& dir);
// Appends, creating the file with mode 0600 when new.
Status AppendFile(const std::string& path, const std::string& data);
// Removes a file; a missing file is reported with ErrorKind::NotFound.
Status RemoveFile(const std::string& path);
// Removes the path and everything below it; a symbolic link (on Windows any
// reparse point the library takes for one) is removed, never followed. An
// entry that vanishes while the tree is taken apart counts as removed. What
// cannot be removed yet (on Windows a file another process still holds stays
// listed until that handle closes, so its folder is not empty) is tried again
// until `patience` has passed; then the first such failure is the error. A
// path that does not exist is success. (libstdc++'s remove_all loops for ever
// on an entry that vanished after it was listed.)
Status RemoveTree(const std::string& path,
                  std::chrono::milliseconds patience = std::chrono::seconds(2));
// Creates the directory and all missing parents with mode 0755.
Status MkdirAll(const std::string& path);
bool Exists(const std::string& path);

}  // namespace corvane::platform
