#pragma once
// The administrator's command line on the server's data directory: accounts
// (no sign-up over the network), every account's machines, the sessions and
// the audit trail of what this command line changed. It works on the same
// database while the server runs; what it changes (a password, a disabled or
// deleted account or machine, a machine's new key) takes effect at the
// server's next request.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "server/store/store.hpp"

namespace corvane::server {

class PasswordHasher;

// Where passwords come from: the first line of standard input, or a
// terminal prompt (asked twice there).
using PasswordSource = std::function<Result<std::string>(const std::string& prompt)>;

// Who runs a command, and the clock its changes and the audit trail are
// dated by.
struct Operator {
  std::string name;                   // "root (sudo: alice)"
  std::function<std::int64_t()> now;  // Unix milliseconds
};

// This process's operator on the system's clock: the account it runs as
// ("uid N" when the system has no name for it) and, when it was started
// through sudo, the account that ran sudo.
Operator ThisOperator();

// `user add|passwd|disable|enable|delete NAME` and `user list`: args are the
// words after "user". A change that succeeded is written to the audit trail.
// Prints to `out`; an error names what went wrong.
Status UserCommand(Store& store, PasswordHasher& passwords, const PasswordSource& password,
                   const Operator& op, const std::vector<std::string>& args, std::ostream& out);

// `machine disable|enable|delete|rotate-key NUMBER` on any account's machine:
// args are the words after "machine". The change and its audit entry are
// written together. Prints one line to `out`, never the machine's secret.
Status MachineCommand(Store& store, const Operator& op, const std::vector<std::string>& args,
                      std::ostream& out);

// Every account's machines, or only those of the account `userName` when it
// is not empty, one line each under a header; online as the API tells it at
// `now`.
Status ListMachines(Store& store, const std::string& userName, std::int64_t now, std::ostream& out);

// The sessions, newest first, one line each; only those not yet ended with
// activeOnly.
Status ListSessions(Store& store, bool activeOnly, std::ostream& out);

// The audit trail, newest first, one line each under a header.
Status ListAudit(Store& store, std::ostream& out);

// The shortest password an account may have, in characters.
inline constexpr std::size_t kMinPasswordChars = 8;

}  // namespace corvane::server
