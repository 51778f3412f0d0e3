#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/session/instance_channel.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Abstract sockets carry no permissions, so the listener itself must turn
// away another user's message.
TEST(InstanceChannelPosix, DropsMessagesFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
  const std::string name = "corvane.test.channel.uid." + std::to_string(::getpid());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto listener = InstanceListener::Listen(name, [&](std::string m) {
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
    cv.notify_all();
  });
  ASSERT_TRUE(listener) << listener.error().Text();

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls between fork and _exit.
    const uid_t nobody = 65534;
    if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(2);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(3);
    // The listener may already have turned the connection away.
    (void)::send(fd, "intruder", 8, MSG_NOSIGNAL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Served one at a time: once this arrives, the intruder was handled.
  ASSERT_TRUE(SendToInstance(name, "own"));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{"own"});
}

}  // namespace
}  // namespace corvane::platform
