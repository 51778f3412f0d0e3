#pragma once
// An online copy of the SQLite database: taken while the server runs (SQLite's
// backup interface reads a consistent snapshot page by page), into a new file
// that only its owner may read. PostgreSQL has pg_dump for the same.

#include <string>

#include "base/error.hpp"

namespace corvane::server {

// Copies the database at `source` into `dest`, which must not exist yet.
// Nothing is left at `dest` when the copy fails; a file that cannot be made
// is refused with the system's reason (a folder not writable, not there, or
// the file there already).
Status BackupSqlite(const std::string& source, const std::string& dest);

}  // namespace corvane::server
