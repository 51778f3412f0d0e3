/*
 * Runs the real probes on a system without a registry, with local port 3389 first closed and then
 * open. One listener object serves both halves: while only bound it keeps the port occupied, and
 * after Listen it answers the probe.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/rdpcheck/rdpcheck.hpp"
#include "platform/net/tcp.hpp"

namespace corvane::rdpcheck {
namespace {

using namespace std::chrono_literals;

TEST(RdpCheckLinux, NoRegistryAndThePortDecides) {
  EXPECT_EQ(editionID(), "Unknown");
  EXPECT_FALSE(fDenyTSConnections());

  // Holding the port bound but not listening makes the probe meet a closed
  // port that nobody else can open meanwhile.
  auto port = platform::TcpListener::Bind("127.0.0.1", 3389);
  // After the first try, up to 20 more, 250 ms apart, give another user of the port about 5
  // seconds to let go.
  for (int i = 0; i < 20 && !port; ++i) {
    std::this_thread::sleep_for(250ms);
    port = platform::TcpListener::Bind("127.0.0.1", 3389);
  }
  if (!port) GTEST_SKIP() << "port 3389 is in use here: " << port.error().Text();

  EXPECT_FALSE(portOpen());
  Result closed = Check();
  EXPECT_FALSE(closed.available);
  EXPECT_FALSE(closed.listening);
  EXPECT_FALSE(closed.homeEdition);
  EXPECT_FALSE(closed.denied);
  EXPECT_EQ(closed.edition, "Unknown");
  EXPECT_EQ(closed.detail,
            "3389 未监听:远程桌面服务 xrdp 未运行;执行 sudo systemctl start xrdp 或检查 xrdp 配置");

  // The backlog lets the kernel complete connections although the test never accepts one.
  ASSERT_TRUE(port->Listen(16).has_value());
  EXPECT_TRUE(portOpen());
  Result open = Check();
  EXPECT_TRUE(open.available);
  EXPECT_TRUE(open.listening);
  EXPECT_EQ(open.detail, "RDP 服务端可用(127.0.0.1:3389 监听中)");
}

}  // namespace
}  // namespace corvane::rdpcheck
