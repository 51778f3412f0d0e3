#include "platform/net/resolver_posix.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/process/stop_signal.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Name servers that never answer: the lookup returns only when the test
// lets it go (at its end), as the process's exit would take it otherwise.
class SilentServers {
 public:
  // The lookups hold a pointer to this object, so it waits for them before its members go. The
  // wait gives up mu_, which lets them wake and count themselves out; five seconds is the most it
  // will hold up the test.
  ~SilentServers() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    // Each lookup left behind ends and frees what it holds.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return running_ == 0; });
  }
  LookupFn Lookup() {
    return [this](const char*, const char*, const addrinfo*, addrinfo**) {
      std::unique_lock lock(mu_);
      ++running_;
      ++asked_;
      // Waiting gives up mu_, so a second lookup can enter and Asked can read the count while the
      // first is still blocked.
      cv_.wait(lock, [&] { return released_; });
      --running_;
      // Wakes the destructor, which waits on the same condition variable for running_ to reach 0.
      cv_.notify_all();
      return EAI_AGAIN;
    };
  }
  int Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int running_ = 0, asked_ = 0;
};

// Needs a non-null list whose first entry is IPv4 or IPv6: whatever isn't AF_INET is read as a
// sockaddr_in6.
std::string FirstAddress(const addrinfo* list) {
  char text[INET6_ADDRSTRLEN] = {};
  if (list->ai_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr, text,
                sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(list->ai_addr)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

// With name servers that never answer, the call's deadline ends the lookup
// on time, and a stop ends it at once.
TEST(Resolver, SilentNameServersEndAtTheDeadlineOrTheStop) {
  SilentServers servers;

  auto start = Clock::now();
  Result<AddrInfoList> late =
      ResolveStream("mgmt.example", 443, Clock::now() + 300ms, -1, servers.Lookup());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::Timeout)) << late.error().Text();
  EXPECT_EQ(late.error().Text(), "resolving mgmt.example: time-out");
  // The start is read before the deadline is computed, so a call that waits its full time can't
  // measure under 300 ms.
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 1s);

  std::stop_source stop;
  StopSignal signal(stop.get_token());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  start = Clock::now();
  // With an hour to go, a return within a second can only come from the stop requested after about
  // 100 ms.
  Result<AddrInfoList> stopped =
      ResolveStream("mgmt.example", 443, Clock::now() + 1h, signal.Get(), servers.Lookup());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrorKind::Cancelled)) << stopped.error().Text();
  EXPECT_LT(took, 1s);
  std::printf("a stop ended a lookup that never gets an answer after %.0f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_EQ(servers.Asked(), 2);
}

TEST(Resolver, AddressesNeedNoLookupAndNamesGetTheResolversAnswer) {
  std::atomic<int> asked = 0;
  LookupFn counting = [&](const char* node, const char* service, const addrinfo* hints,
                          addrinfo** out) {
    ++asked;
    if (std::string(node) == "unknown.example") return EAI_NONAME;
    // Swaps the name for a numeric address but passes on the service and hints, so the port and
    // socket type checked below are the ones ResolveStream supplied.
    return ::getaddrinfo("192.0.2.7", service, hints, out);
  };
  for (const char* address : {"127.0.0.1", "::1"}) {
    Result<AddrInfoList> list = ResolveStream(address, 80, Clock::now() + 1s, -1, counting);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(FirstAddress(list->get()), address);
  }
  EXPECT_EQ(asked, 0);

  Result<AddrInfoList> named = ResolveStream("mgmt.example", 80, Clock::now() + 5s, -1, counting);
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(FirstAddress(named->get()), "192.0.2.7");
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(named->get()->ai_addr)->sin_port), 80);
  EXPECT_EQ(named->get()->ai_socktype, SOCK_STREAM);

  Result<AddrInfoList> unknown =
      ResolveStream("unknown.example", 80, Clock::now() + 5s, -1, counting);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(),
            std::string("cannot resolve unknown.example: ") + ::gai_strerror(EAI_NONAME));
  // One lookup for each of the two names; the numeric addresses added none.
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace corvane::platform
