/*
 * Checks the path from a TCP table row to the process behind it, first on fixed text, then on a
 * live socket. The live test binds a listener, finds its inode by port, and asks about three
 * processes: this one, a running child and that child once ended.
 */
#include <gtest/gtest.h>

#include "platform/files/fs.hpp"
#include "platform/files/ownership.hpp"
#include "platform/net/tcp.hpp"
#include "platform/process/process.hpp"
#include "platform/session/env.hpp"

namespace corvane::platform {
namespace {

TEST(Ownership, TheTcpTableTellsEachRowsSocket) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: garbage\n";
  std::vector<TcpTableRow> rows = ParseTcpTable(table);
  // The garbage row has too few fields to reach the inode, so it is skipped without failing the
  // whole table.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].localAddress, "0100007F");
  // The port is hexadecimal: 1F90 is 4096 + 3840 + 144 = 8080.
  EXPECT_EQ(rows[0].localPort, 8080);
  EXPECT_EQ(rows[0].state, 0x0A);
  EXPECT_EQ(rows[0].uid, 1000);
  EXPECT_EQ(rows[0].inode, 4242u);
}

// The process that listens holds the socket; another process, or one that
// ended, does not.
TEST(Ownership, OnlyTheProcessThatListensHoldsItsSocket) {
  // Port 0 lets the kernel pick a free one, which Port() then reports.
  TcpListener listener = TcpListener::Bind("127.0.0.1", 0).value();
  ASSERT_TRUE(listener.Listen(4));
  Result<PortListener> found = LoopbackListener(listener.Port());
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->account, CurrentAccount());
  ASSERT_TRUE(found->inode);
  EXPECT_EQ(HoldsSocket(ProcessId(), *found->inode), true);

  // The child runs under the same account, so its descriptors can be read and the answer is a
  // plain false, not Denied.
  Result<Process> other = Process::Start("/bin/sleep", {"30"});
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(HoldsSocket(other->Pid(), *found->inode), false);
  ASSERT_TRUE(other->Kill());
  // An ended child keeps its /proc entry until it is waited for, so NotFound can be expected only
  // after this.
  ASSERT_TRUE(other->Wait());
  Result<bool> gone = HoldsSocket(other->Pid(), *found->inode);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::NotFound)) << gone.error().Text();
}

}  // namespace
}  // namespace corvane::platform
