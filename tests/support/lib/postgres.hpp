#pragma once
// A PostgreSQL server of a test's own (Linux only), from the distribution's
// binaries (/usr/lib/postgresql/<version>/bin, Debian's postgresql package):
// a cluster made with initdb in a folder, the server listening only on a Unix
// socket in that folder, no TCP port. Every client connects as the cluster's
// superuser without a password; nothing outside the folder can reach it.
//
// The server runs as a child of the test program and is stopped when the
// object goes away; should the program die first, the kernel stops it too.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "platform/process/process.hpp"

namespace corvane::testing {

class PostgresServer {
 public:
  // Makes a cluster in `dir` (an existing, empty folder, which this object
  // then owns) and starts the server, waiting until it accepts connections.
  // Missing binaries are an error of kind NotFound whose text names
  // scripts/setup; a caller may skip on it.
  static Result<std::unique_ptr<PostgresServer>> Start(const std::string& dir);

  // Stops the server (a fast shutdown: sessions are ended) and waits for it.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A libpq connection string for the database of this name.
  std::string ConnInfo(const std::string& dbname) const;
  // An empty database, made from the cluster's template.
  Status CreateDatabase(const std::string& name);
  // Drops the database, ending the sessions still on it.
  Status DropDatabase(const std::string& name);
  // Runs SQL statements that take no values in the database (for a test that
  // reaches behind the subject's back).
  Status Exec(const std::string& dbname, const std::string& sql);
  // Stops the server and starts it again on the same data: every session of
  // a client is cut, the data stays.
  Status Restart();

 private:
  PostgresServer(std::string dir, std::string bin) : dir_(std::move(dir)), bin_(std::move(bin)) {}
  Status Launch();
  Status Stop();

  std::string dir_;
  std::string bin_;
  std::unique_ptr<platform::Process> server_;
};

}  // namespace corvane::testing
