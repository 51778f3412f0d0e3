#pragma once
// The administrator's command line on the server's data directory: accounts
// (no sign-up over the network) and the sessions' audit trail. It works on
// the same database while the server runs; what it changes (a password, a
// disabled or deleted account) takes effect at the server's next request.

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

// `user add|passwd|disable|enable|delete NAME` and `user list`: args are the
// words after "user". Prints to `out`; an error names what went wrong.
Status UserCommand(Store& store, PasswordHasher& passwords, const PasswordSource& password,
                   const std::vector<std::string>& args, std::ostream& out);

// The sessions, newest first, one line each; only those not yet ended with
// activeOnly.
Status ListSessions(Store& store, bool activeOnly, std::ostream& out);

// The shortest password an account may have, in characters.
inline constexpr std::size_t kMinPasswordChars = 8;

}  // namespace corvane::server
