#pragma once
// Files as the programs keep them: whole-file reads that tell "does not exist"
// apart (ErrorKind::NotFound), whole-file writes with owner-only permission,
// atomic replacement (temporary file in the same folder, flush, rename; on
// Linux the folder is flushed too) for files that must never be seen
// half-written, and directory creation. A file that is a symbolic link (on
// Windows any reparse point) is never followed: reads and writes of it fail.

#include <filesystem>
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
// Writes a sibling temporary file (0600), flushes it to disk and renames it
// over the path, so readers see the old or the new content, never a mix.
// Windows: the accounts of `readerSids` (SID text) may read the file as well.
// Linux: the list is not used; the file stays 0600.
Status WriteFileAtomic(const std::string& path, const std::string& data,
                       const std::vector<std::string>& readerSids = {});
// Appends, creating the file with mode 0600 when new.
Status AppendFile(const std::string& path, const std::string& data);
// Removes a file; a missing file is reported with ErrorKind::NotFound.
Status RemoveFile(const std::string& path);
// Creates the directory and all missing parents with mode 0755.
Status MkdirAll(const std::string& path);
bool Exists(const std::string& path);

}  // namespace corvane::platform
