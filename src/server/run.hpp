#pragma once
// Running the management server: its data directory and database, the relay
// token, the HTTP listener, and a graceful stop.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "server/store/store.hpp"

namespace corvane::server {

struct RunOptions {
  std::string dataDir;
  // Empty: SQLite in the data directory. A postgres:// or postgresql:// URI
  // (or a libpq connection string): PostgreSQL, shared by several instances.
  std::string db;
  std::string listen = "127.0.0.1:8080";  // HOST:PORT, [v6]:PORT
  std::string relayAddr;                  // the relay's host as agents and consoles reach it
  std::int64_t relayPort = 7000;
  // The relay's token, shared with frps; empty: "relay-token" in the data
  // directory, made at the first start.
  std::string relayTokenFile;
  std::int64_t rdpPort = 3389;
  // FIRST-LAST: the loopback ports a console's visitor is given, one drawn at
  // random per session.
  std::string visitorPorts = "20000-29999";
  // "managed": the server runs frps itself (frpsPath, else frps beside the
  // server or on the PATH), listening on relayBind:relayPort. "external": the
  // administrator runs frps and adds the plugin settings the server prints.
  std::string relayMode = "managed";
  std::string frpsPath;
  std::string relayBind = "0.0.0.0";
  // The guard's listener for frps (loopback only); port 0: any free one,
  // which suits only the managed relay.
  std::string pluginListen = "127.0.0.1:0";
  // HTTPS with this certificate chain and key (PEM), read again on SIGHUP.
  // Without them the server speaks plain HTTP, and only on a loopback
  // address unless insecureHttp (a TLS reverse proxy in front).
  std::string tlsCert;
  std::string tlsKey;
  bool insecureHttp = false;
};

// The database file in a data directory.
std::string DatabasePath(const std::string& dataDir);

// The store a run or a command works on: PostgreSQL when `db` names one,
// else SQLite in the data directory (which must be this account's).
Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir, const std::string& db);

// The Debian package's data directory.
inline constexpr const char* kPackageDataDir = "/var/lib/corvane-server";

// The default data directory: the package's where it exists, else
// $XDG_DATA_HOME/corvane-server, else ~/.local/share/corvane-server, else
// "server-data".
std::string DefaultDataDir();

// Refuses a database that another account owns: files the server or the
// command line make beside it (its journal) would then be that account's,
// and the owner could no longer write them.
Status CheckDataOwner(const std::string& dataDir);

// The relay token from the file; the default file is made (random, 0600) when
// missing. An error for an empty or unreadable file.
Result<std::string> LoadRelayToken(const std::string& dataDir, const std::string& file);

// Why a run ended before its stop.
struct RunError {
  // The configuration cannot be used: a setting, the TLS files, an address to
  // listen on, the relay program, the data directory or the SQLite database.
  // Started again unchanged it would fail the same way.
  bool configuration = false;
  Error error;
};
using RunStatus = std::expected<void, RunError>;

// Tries everything the configuration names before it starts anything, then
// serves until `stop` is requested; then stops taking connections and lets
// requests in progress finish (10 s at most). `ready` is told the bound port
// once the API answers and the managed relay listens; so is systemd, under a
// unit of Type=notify (READY=1, RELOADING=1 around a SIGHUP, STOPPING=1).
RunStatus Run(const RunOptions& options, std::stop_token stop,
              const std::function<void(std::uint16_t port)>& ready = {});

}  // namespace corvane::server
