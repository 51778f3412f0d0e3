#include "platform/files/ownership.hpp"

#include <charconv>
#include <sstream>

namespace corvane::platform {

std::vector<TcpTableRow> ParseTcpTable(std::string_view text) {
  std::vector<TcpTableRow> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, timeout;
    long uid = -1;
    std::uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    std::size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    TcpTableRow row;
    row.localAddress = local.substr(0, colon);
    row.uid = uid;
    row.inode = inode;
    const std::string port = local.substr(colon + 1);
    if (std::from_chars(port.data(), port.data() + port.size(), row.localPort, 16).ec !=
            std::errc() ||
        std::from_chars(state.data(), state.data() + state.size(), row.state, 16).ec !=
            std::errc()) {
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool ReachableFromLoopback(std::string_view hex) {
  // IPv4 in the kernel's byte order: 127.0.0.1 is 0100007F.
  if (hex == "0100007F" || hex == "00000000") return true;
  // IPv6 as four 32-bit words in the kernel's byte order: ::1, ::, and the
  // IPv4-mapped ::ffff:127.0.0.1.
  return hex == "00000000000000000000000001000000" || hex == "00000000000000000000000000000000" ||
         hex == "0000000000000000FFFF00000100007F";
}

}  // namespace corvane::platform
