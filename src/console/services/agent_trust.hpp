#pragma once
// Whether the agent behind a data directory's endpoint file may be handed the
// signed-in user's access token. Anyone can write a file or listen on a
// freed port; the token goes only to an agent that passes all of these:
//
// - ipc.json belongs to this user, to the system (root; SYSTEM,
//   Administrators) or to the agent's service account, and no other account
//   may change it;
// - the socket listening on the port it names belongs to the process it
//   names (Windows) or to the file's owner (Linux), and on Linux, when that
//   is this account, is held by the process the file names;
// - the agent serves the management server the console is signed in to (same
//   scheme, host, port and path).
//
// A refusal says which check failed, in the console's words.

#include <string>

#include "base/error.hpp"
#include "common/ipc/ipc.hpp"
#include "common/types/types.hpp"

namespace corvane::console {

Status CheckAgentTrust(const std::string& dataDir, const ipc::Info& info,
                       const types::IPCStatus& status, const std::string& consoleServer);

// Whether an endpoint file outlived its agent: nothing listens on its port,
// or the listener is not the process it names (that process is dead, or
// some other program took the port). Told where the system tells it: on
// Linux for a listener of this account (the process's descriptors are ours
// to read), on Windows where the owning process is known; otherwise false,
// and CheckAgentTrust's owner checks stand.
bool EndpointIsStale(const ipc::Info& info);

// Whether two management server addresses name the same server: scheme and
// host compared without case, the scheme's own port filled in, and the path
// without trailing slashes.
bool SameServer(const std::string& a, const std::string& b);

}  // namespace corvane::console
