/*
 * Exercises the channel end to end: holding and releasing a name, whole and ordered delivery, and
 * recovery from bad senders. The inbox's handler runs on the listener's thread and stores messages
 * under a mutex, while the test thread waits for a count before it compares. Each inbox is
 * declared before its listener, so the listener is destroyed, and its thread joined, while the
 * inbox still exists.
 */
#include "platform/session/instance_channel.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/winstr.hpp"
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/session/env.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// The process id keeps test runs going on at the same time from competing for one name.
std::string UniqueName(const std::string& tag) {
  return "corvane.test.channel." + tag + "." + std::to_string(ProcessId());
}

// Collects what the listener hands over and how many handler calls ever ran
// at once; each call lingers so that overlapping calls would show.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
  std::chrono::milliseconds linger{0};

  // The returned handler captures this, so the inbox must stay at its address while a listener
  // uses it.
  InstanceListener::Handler Handler() {
    return [this](std::string m) {
      int now = ++running;
      int most = mostRunning.load();
      // Raises the maximum to now: a failed exchange reloads most, and the loop ends once most is
      // no longer below now. With now 2 and most 1 it stores 2.
      while (now > most && !mostRunning.compare_exchange_weak(most, now)) {
      }
      // The count stays raised during the sleep, so a second call starting meanwhile would count
      // 2.
      std::this_thread::sleep_for(linger);
      --running;
      std::lock_guard lock(mu);
      got.push_back(std::move(m));
      cv.notify_all();
    };
  }
  // Gives up after 5 s, so a lost message fails the test instead of hanging it.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
  // Returns a copy made under the lock, since the listener's thread may still be adding messages.
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

// A sender that connects, writes the start of a message and then neither
// finishes nor closes until it is destroyed.
class StalledSender {
 public:
  // Records the outcome instead of asserting, because gtest's fatal assertions cannot be used in a
  // constructor; the test checks Connected().
  explicit StalledSender(const std::string& name) {
#ifdef _WIN32
    // The pipe serves one sender at a time: wait for our turn.
    const std::wstring path = Widen("\\\\.\\pipe\\" + name);
    // Fifty tries of at most 100 ms each bound the wait to about 5 s; an error other than a busy
    // pipe ends it at once.
    for (int tries = 0; tries < 50; ++tries) {
      h_ = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h_ != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
      WaitNamedPipeW(path.c_str(), 100);
    }
    DWORD n = 0;
    connected_ = h_ != INVALID_HANDLE_VALUE && WriteFile(h_, "part", 4, &n, nullptr) && n == 4;
#else
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length must cover the leading NUL and the name and nothing more, or the address would
    // name a different socket.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                 ::send(fd_, "part", 4, MSG_NOSIGNAL) == 4;
#endif
  }
  ~StalledSender() {
#ifdef _WIN32
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  // A copy would close the same handle twice.
  StalledSender(const StalledSender&) = delete;
  StalledSender& operator=(const StalledSender&) = delete;
  bool Connected() const { return connected_; }

 private:
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  bool connected_ = false;
};

TEST(InstanceChannel, FirstListenerHoldsTheNameUntilDestroyed) {
  const std::string name = UniqueName("hold");
  Status none = SendToInstance(name, "nobody listens yet");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::NotFound)) << none.error().Text();
  {
    Inbox inbox;
    auto first = InstanceListener::Listen(name, inbox.Handler());
    ASSERT_TRUE(first) << first.error().Text();
    // The name is refused even to a second listener in the same process.
    auto second = InstanceListener::Listen(name, [](std::string) {});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrorKind::Busy)) << second.error().Text();
    // Another name is independent.
    auto elsewhere = InstanceListener::Listen(name + ".other", [](std::string) {});
    ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  }
  // Leaving the block destroyed the listeners, so the name must be free at once, both to senders
  // and to a new listener.
  Status gone = SendToInstance(name, "gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::NotFound)) << gone.error().Text();
  Inbox inbox;
  auto again = InstanceListener::Listen(name, inbox.Handler());
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(SendToInstance(name, "back"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Got(), std::vector<std::string>{"back"});
}

TEST(InstanceChannel, MessagesArriveWholeInOrderOneAtATime) {
  const std::string name = UniqueName("order");
  Inbox inbox;
  inbox.linger = 20ms;
  auto listener = InstanceListener::Listen(name, inbox.Handler());
  ASSERT_TRUE(listener) << listener.error().Text();

  // Covers an embedded NUL (the explicit length 8 keeps the text after it), an empty message,
  // non-ASCII bytes, and 40000 bytes, which take at least ten of the listener's 4096-byte reads
  // yet stay under the default limit.
  const std::vector<std::string> messages = {std::string("with\0nul", 8), "",
                                             "\xe6\x8e\xa7\xe5\x88\xb6\xe5\x8f\xb0",
                                             std::string(40000, 'z')};
  for (const std::string& m : messages) {
    // Each send returns before the next begins, which is what gives the messages an order to
    // check.
    Status st = SendToInstance(name, m);
    ASSERT_TRUE(st) << st.error().Text();
  }
  ASSERT_TRUE(inbox.WaitFor(messages.size()));
  EXPECT_EQ(inbox.Got(), messages);

  // Senders at the same moment all get through, each in its own call.
  std::vector<std::string> burst = {"a", "b", "c", "d"};
  std::vector<std::jthread> senders;
  std::atomic<int> sent{0};
  for (const std::string& m : burst) {
    senders.emplace_back([&, m] { sent += SendToInstance(name, m) ? 1 : 0; });
  }
  // Destroying the jthreads joins them, so the count below is final.
  senders.clear();
  EXPECT_EQ(sent.load(), 4);
  ASSERT_TRUE(inbox.WaitFor(messages.size() + burst.size()));
  std::vector<std::string> got = inbox.Got();
  // Skips the four earlier messages. Simultaneous senders have no fixed order, so the rest is
  // sorted to match burst, which is already in order.
  std::vector<std::string> tail(got.begin() + static_cast<std::ptrdiff_t>(messages.size()),
                                got.end());
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(tail, burst);
  EXPECT_EQ(inbox.mostRunning.load(), 1);
}

TEST(InstanceChannel, DropsOversizedAndStalledSendersAndKeepsServing) {
  const std::string name = UniqueName("drop");
  Inbox inbox;
  InstanceListener::Options options;
  options.maxMessageBytes = 1000;
  // Shorter than the default 2000 ms send time-out, because on Windows the last send has to wait
  // until the stalled sender has been dropped.
  options.readTimeout = 300ms;
  auto listener = InstanceListener::Listen(name, inbox.Handler(), options);
  ASSERT_TRUE(listener) << listener.error().Text();

  // The sender may or may not see the listener give up on its message.
  (void)SendToInstance(name, std::string(1001, 'x'));
  // Stays open until the test ends, so only the read time-out can free the listener.
  StalledSender stalled(name);
  ASSERT_TRUE(stalled.Connected());
  // One at a time: this arrives only once the stalled sender was dropped.
  Status st = SendToInstance(name, std::string(1000, 'y'));
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(inbox.WaitFor(1));
  // The limit is inclusive: 1001 bytes are dropped and 1000 pass. Finding this message alone also
  // shows that the unfinished "part" never reached the handler.
  EXPECT_EQ(inbox.Got(), std::vector<std::string>{std::string(1000, 'y')});
}

}  // namespace
}  // namespace corvane::platform
