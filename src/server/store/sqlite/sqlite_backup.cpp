#include "server/store/sqlite/sqlite_backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "server/store/sqlite/sqlite_db.hpp"

namespace corvane::server {
namespace {

Result<sqlite::ConnectionHandle> Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  sqlite::ConnectionHandle owned(db);
  if (rc != SQLITE_OK) {
    return Fail(
        Error::Wrap("open " + path, db ? sqlite::LastError(db) : Error(sqlite3_errstr(rc))));
  }
  sqlite3_busy_timeout(db, 5000);
  return owned;
}

Status Copy(const std::string& source, const std::string& dest) {
  Result<sqlite::ConnectionHandle> from = Open(source, SQLITE_OPEN_READONLY);
  if (!from) return std::unexpected(from.error());
  Result<sqlite::ConnectionHandle> to = Open(dest, SQLITE_OPEN_READWRITE);
  if (!to) return std::unexpected(to.error());
  sqlite3_backup* backup = sqlite3_backup_init(to->get(), "main", from->get(), "main");
  if (backup == nullptr) return Fail(Error::Wrap("backup", sqlite::LastError(to->get())));
  int rc = SQLITE_OK;
  do {
    rc = sqlite3_backup_step(backup, -1);
    // A writer holds the source for a moment: try again shortly.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return Fail(std::string("backup: ") + sqlite3_errstr(rc));
  return {};
}

}  // namespace

Status BackupSqlite(const std::string& source, const std::string& dest) {
  // The copy holds every secret the database holds: it is born owner-only.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The real cause: most often a folder the service's account may not
    // write, or a file that is there already (a backup never overwrites).
    const int err = errno;
    return Fail("storage: backup: cannot create " + dest + ": " +
                (err == EEXIST ? std::string("it exists already (a backup never overwrites)")
                               : std::generic_category().message(err)));
  }
  ::close(fd);
  if (Status st = Copy(source, dest); !st) {
    ::unlink(dest.c_str());
    return Fail(Error::Wrap("storage: backup", st.error()));
  }
  return {};
}

}  // namespace corvane::server
