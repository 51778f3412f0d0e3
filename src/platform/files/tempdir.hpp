#pragma once
// Private temporary directories: a fresh directory in the platform's temporary
// directory that only the current user may enter, and removal of a whole tree
// that never fails its caller.

#include <string>

#include "base/error.hpp"

namespace corvane::platform {

// The platform's temporary directory, without a trailing separator. Linux:
// TMPDIR when set and not empty, else /tmp. Windows: the user's TEMP
// directory as GetTempPathW tells it.
std::string TempDirPath();

// Creates "<prefix><random decimal digits>" inside TempDirPath() and returns
// its full path. The directory is new (an existing entry of the name is never
// taken over; another name is tried) and private: mode 0700 on Linux, on
// Windows the per-user access of the user's TEMP directory.
Result<std::string> MakePrivateTempDir(const std::string& prefix);

// Removes the path and everything below it (RemoveTree, with its patience
// for files still held elsewhere). Failures are ignored: whatever can be
// removed is removed.
void RemoveAllQuiet(const std::string& path);

namespace detail {
// Creates the directory for this user only, never opening an existing entry:
// true when created, false when the name is taken, an error otherwise.
Result<bool> CreatePrivateDir(const std::string& path);
}  // namespace detail

}  // namespace corvane::platform
