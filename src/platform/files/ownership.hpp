#pragma once
// Who owns a file, and who listens on a loopback port: the facts the console
// checks before it hands a credential to the process behind a local endpoint.
//
// Accounts are text: the user id in decimal on Linux ("1000"), the SID on
// Windows ("S-1-5-21-…").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::platform {

// The account this process runs as.
std::string CurrentAccount();

// Whether the account is the system's own: root on Linux; SYSTEM,
// Administrators, LocalService or NetworkService on Windows.
bool IsSystemAccount(std::string_view account);

// The account of a service's name (Linux: a user name such as "corvane";
// Windows: "NT SERVICE\\<name>"), or nothing when there is none.
std::optional<std::string> AccountOfName(const std::string& name);

struct FileOwnership {
  std::string owner;
  // Whether an account other than the owner and the system's own may change
  // the file (Linux: group or other write permission; Windows: a write right
  // in the file's access list for anyone else).
  bool writableByOthers = false;
};

// The owner of a file, which must be a plain file (a link is an error).
Result<FileOwnership> FileOwnershipOf(const std::string& path);

// What the system tells of a listening socket's owner; all empty where it
// tells nothing (wine reports no owning processes).
struct PortListener {
  std::optional<std::string> account;  // Linux: the socket's owner
  std::optional<int> pid;              // Windows: the owning process
  std::optional<std::uint64_t> inode;  // Linux: the socket itself (see HoldsSocket)
};

// The socket listening on the TCP port of 127.0.0.1 (or of every address);
// ErrorKind::NotFound when nothing listens there.
Result<PortListener> LoopbackListener(int port);

// Linux: whether process `pid` holds the socket (the inode of a TCP table
// row) among its descriptors, which a process of this account can tell
// (/proc/PID/fd links read "socket:[inode]"). ErrorKind::NotFound: no such
// process; ErrorKind::Denied: its descriptors are not this account's to
// read (another account's process). Windows: an error; LoopbackListener
// tells the owning process there.
Result<bool> HoldsSocket(int pid, std::uint64_t inode);

// One row of the kernel's TCP table (/proc/net/tcp, /proc/net/tcp6) as far as
// it matters here. The table is read on Linux only; the parsing is plain text.
struct TcpTableRow {
  std::string localAddress;  // hex as the kernel writes it
  int localPort = 0;
  int state = 0;  // 0x0A: listening
  long uid = -1;
  std::uint64_t inode = 0;
};
std::vector<TcpTableRow> ParseTcpTable(std::string_view text);
// Whether a local address of the table is 127.0.0.1, ::1, any IPv4 or any
// IPv6 address (the places a loopback client reaches).
bool ReachableFromLoopback(std::string_view hexAddress);

}  // namespace corvane::platform
