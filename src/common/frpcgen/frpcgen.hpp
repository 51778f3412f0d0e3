#pragma once
// Configuration text for the frp client (frpc): the log block both programs
// put first, and the console's STCP visitor configuration.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::frpcgen {

// A double-quoted text as frpc's TOML reader takes it: double quote and
// backslash escaped with a backslash; \b \t \n \f \r as such; other control
// characters as \u00XX (TOML has no \x, \a or \v escapes); invalid UTF-8 as
// \ufffd; non-printing format and separator characters as \uXXXX; every
// printable character, non-ASCII included, unchanged.
std::string Quote(std::string_view text);

// "log.to = <quoted path>\nlog.level = \"info\"\nlog.maxDays = 3\n\n", or the
// empty text for an empty path. Callers pass the path with forward slashes.
std::string LogBlock(std::string_view logPath);

struct Visitor {
  std::string relayHost;
  std::int64_t relayPort = 0;
  std::string relayToken;
  std::string name;        // the visitor's own name towards frps
  std::string serverName;  // the target's STCP proxy
  std::string secretKey;
  std::string bindAddr;  // empty: 127.0.0.1
  std::int64_t bindPort = 0;
  std::string logPath;  // empty: no log block
};

// The visitor configuration: the log block (when a log path is given)
// followed by the relay settings and one [[visitors]] table. Never fails.
std::string VisitorTOML(const Visitor& v);

}  // namespace corvane::frpcgen
