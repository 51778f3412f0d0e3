/*
 * Checks the notices end to end: a test socket plays the service manager, NOTIFY_SOCKET points at
 * it, and what arrives is matched against a pattern. The first test covers phases and statuses
 * over both kinds of address. The second covers a variable that is unset or empty, which succeeds,
 * and addresses that can't be reached, which must fail with the address in the message.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/service/service_notify.hpp"
#include "support/lib/notify_socket_posix.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;

// Each phase reaches a socket of either form as the lines systemd reads; the
// status is one line, and none is sent without one.
TEST(ServiceNotify, EachPhaseReachesThePathOrAbstractSocket) {
  struct Case {
    std::optional<ServicePhase> phase;  // none: the status alone
    std::string status;
    std::string want;  // a pattern of the whole datagram
  };
  // The dots are escaped because these are regular expressions. In the Stopping case the status
  // holds a real line break, and the pattern wants a backslash and an n in its place.
  const Case cases[] = {
      {ServicePhase::Ready, "listening on https://0.0.0.0:8443",
       "READY=1\nSTATUS=listening on https://0\\.0\\.0\\.0:8443\n"},
      {ServicePhase::Ready, "", "READY=1\n"},
      {ServicePhase::Reloading, "", "RELOADING=1\nMONOTONIC_USEC=[1-9][0-9]*\n"},
      {ServicePhase::Stopping, "正在停止\n第二行", "STOPPING=1\nSTATUS=正在停止\\\\n第二行\n"},
      {std::nullopt, "已绑定", "STATUS=已绑定\n"},
  };
  for (NotifySocket::Kind kind : {NotifySocket::Kind::Path, NotifySocket::Kind::Abstract}) {
    testing::TempDir dir;
    NotifySocket manager(dir, kind);
    ASSERT_TRUE(manager.Bound()) << manager.Address();
    testing::EnvGuard env("NOTIFY_SOCKET", manager.Address());
    for (const Case& c : cases) {
      Status sent =
          c.phase ? NotifyServiceManager(*c.phase, c.status) : NotifyServiceStatus(c.status);
      ASSERT_TRUE(sent) << sent.error().Text();
      std::optional<std::string> got = manager.Next(5s);
      ASSERT_TRUE(got) << manager.Address() << " " << c.want;
      // regex_match has to cover the whole datagram, so an extra line fails too.
      EXPECT_TRUE(std::regex_match(*got, std::regex(c.want))) << *got;
    }
  }
}

TEST(ServiceNotify, AddressesThatCannotBeReached) {
  testing::TempDir dir;
  testing::EnvGuard env;
  env.Unset("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifyServiceManager(ServicePhase::Ready)) << "outside systemd: nothing to do";
  env.Set("NOTIFY_SOCKET", "");
  EXPECT_TRUE(NotifyServiceManager(ServicePhase::Ready));
  // In turn: a path where no socket is, two names that begin with neither a slash nor an @, and
  // 201 characters, too long for sun_path.
  for (const std::string& address :
       {dir.File("nobody-listens"), std::string("relative/notify.sock"),
        std::string("vsock:2:1234"), "/" + std::string(200, 'x')}) {
    env.Set("NOTIFY_SOCKET", address);
    Status sent = NotifyServiceManager(ServicePhase::Ready);
    ASSERT_FALSE(sent) << address;
    EXPECT_NE(sent.error().Text().find(address), std::string::npos) << sent.error().Text();
  }
}

}  // namespace
}  // namespace corvane::platform
