/*
 * Tests the named message channel over real abstract Unix sockets: who may hold a name, what
 * reaches the handler, and when a name becomes free again. Listeners deliver into an Inbox while
 * the test thread sends, and the Inbox's condition variable tells the test when enough has
 * arrived. Each Inbox is declared before its listener and so destroyed after it, which keeps the
 * pointer captured by the handler valid.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_channel.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// The process id keeps test processes running side by side off each other's names; the tag does
// the same for the tests within one process.
std::string UniqueName(const std::string& tag) {
  return "corvane.test.channel." + tag + "." + std::to_string(::getpid());
}

// Collects what the listener hands over.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;

  InstanceListener::Handler Handler() {
    return [this](std::string m) {
      std::lock_guard lock(mu);
      got.push_back(std::move(m));
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    // The predicate is checked under mu before waiting, so messages that came earlier count too.
    // More than n also passes, so an exact count needs its own check.
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
};

TEST(InstanceChannel, FirstListenerHoldsTheNameAndReceivesWholeMessagesInOrder) {
  const std::string name = UniqueName("order");
  Inbox inbox;
  auto first = InstanceListener::Listen(name, inbox.Handler());
  ASSERT_TRUE(first) << first.error().Text();

  auto second = InstanceListener::Listen(name, [](std::string) {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorKind::Busy)) << second.error().Text();
  // Another name is independent.
  Inbox other;
  auto elsewhere = InstanceListener::Listen(name + ".other", other.Handler());
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();

  // The explicit length of 8 keeps the NUL and what follows it; without it the string would end
  // after "with".
  const std::vector<std::string> messages = {std::string("with\0nul", 8), "",
                                             std::string(40000, 'z')};
  for (const std::string& m : messages) {
    Status st = SendToInstance(name, m);
    ASSERT_TRUE(st) << st.error().Text();
  }
  ASSERT_TRUE(inbox.WaitFor(messages.size()));
  EXPECT_EQ(inbox.got, messages);
  std::lock_guard lock(other.mu);
  EXPECT_TRUE(other.got.empty());
}

TEST(InstanceChannel, DropsOversizedAndStalledMessagesAndKeepsServing) {
  const std::string name = UniqueName("drop");
  Inbox inbox;
  InstanceListener::Options options;
  options.maxMessageBytes = 1000;
  options.readTimeout = 300ms;
  auto listener = InstanceListener::Listen(name, inbox.Handler(), options);
  ASSERT_TRUE(listener) << listener.error().Text();

  // One byte over the limit: the send itself still succeeds, and only the missing delivery shows
  // the drop.
  ASSERT_TRUE(SendToInstance(name, std::string(1001, 'x')));
  // A sender that connects, writes a little and never finishes its message.
  int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stalled, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr{} left sun_path[0] zero, which marks an abstract name, so the name starts at the second
  // byte.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(::send(stalled, "part", 4, MSG_NOSIGNAL), 4);
  // Exactly at the limit of 1000, so it must arrive although the stalled connection was opened
  // first.
  ASSERT_TRUE(SendToInstance(name, std::string(1000, 'y')));

  ASSERT_TRUE(inbox.WaitFor(1));
  // Leaves time for a message that should have been dropped to show up before the count is
  // checked.
  std::this_thread::sleep_for(100ms);
  ::close(stalled);
  std::lock_guard lock(inbox.mu);
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0], std::string(1000, 'y'));
}

TEST(InstanceChannel, DestroyingTheListenerReleasesTheName) {
  const std::string name = UniqueName("release");
  EXPECT_FALSE(SendToInstance(name, "nobody listens"));
  {
    Inbox inbox;
    auto listener = InstanceListener::Listen(name, inbox.Handler());
    ASSERT_TRUE(listener) << listener.error().Text();
  }
  EXPECT_FALSE(SendToInstance(name, "gone"));
  Inbox inbox;
  auto again = InstanceListener::Listen(name, inbox.Handler());
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(SendToInstance(name, "back"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got.front(), "back");
}

}  // namespace
}  // namespace corvane::platform
