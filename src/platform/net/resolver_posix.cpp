/*
 * Turns a host and port into a list of stream addresses without letting a slow lookup hold the
 * caller past its deadline. ResolveStream first tries the host as a numeric address, then hands a
 * shared Lookup to a detached thread and polls that job's eventfd beside the cancel descriptor.
 * Run and TakeOrLeave meet under one mutex, and whichever takes it first settles who frees the
 * address list.
 */
#include "platform/net/resolver_posix.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/handle_posix.hpp"

namespace corvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

addrinfo StreamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return hints;
}

Error Refused(const std::string& host, int rc) {
  return Error("cannot resolve " + host + ": " + ::gai_strerror(rc));
}

// One lookup, shared by its thread and, until it leaves, the caller.
struct Lookup {
  // Copies, because the thread may still read them after the caller's strings are gone.
  std::string host, service;
  LookupFn lookup;
  Fd answered;  // an eventfd, readable once the answer is in

  std::mutex mu;  // guards what follows
  bool done = false;
  bool abandoned = false;  // the caller left: the answer is the thread's to free
  int rc = 0;
  addrinfo* list = nullptr;

  void Run() {
    const addrinfo hints = StreamHints(0);
    addrinfo* found = nullptr;
    // Called without the mutex, so a caller that gives up can get through TakeOrLeave while this
    // still blocks.
    const int got = lookup(host.c_str(), service.c_str(), &hints, &found);
    std::lock_guard lock(mu);
    if (abandoned) {
      if (got == 0) ::freeaddrinfo(found);
      return;
    }
    done = true;
    rc = got;
    list = got == 0 ? found : nullptr;
    // An eventfd write takes eight bytes, and adding 1 to its zero counter is what makes poll
    // report it readable.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(answered.get(), &one, sizeof one);
  }

  // The answer when it is in; otherwise the lookup is left to its thread.
  std::optional<Result<AddrInfoList>> TakeOrLeave() {
    std::lock_guard lock(mu);
    if (!done) {
      abandoned = true;
      return std::nullopt;
    }
    if (rc != 0) return Result<AddrInfoList>(std::unexpected(Refused(host, rc)));
    return Result<AddrInfoList>(AddrInfoList(std::exchange(list, nullptr)));
  }
};

}  // namespace

Result<AddrInfoList> ResolveStream(const std::string& host, int port, Clock::time_point deadline,
                                   int cancelFd, const LookupFn& lookup) {
  const std::string service = std::to_string(port);
  {
    // An address given as text needs no name server.
    const addrinfo hints = StreamHints(AI_NUMERICHOST);
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
      return AddrInfoList(list);
    }
  }

  auto job = std::make_shared<Lookup>();
  job->host = host;
  job->service = service;
  job->lookup = lookup;
  job->answered.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!job->answered) return Fail(std::string("eventfd: ") + std::strerror(errno));
  try {
    // The lambda holds its own shared_ptr, so the Lookup and its eventfd last until both sides
    // have let go.
    std::thread([job] { job->Run(); }).detach();
  } catch (const std::system_error& e) {
    return Fail(std::string("cannot start the name lookup: ") + e.what());
  }

  pollfd fds[2] = {{job->answered.get(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
  const nfds_t count = cancelFd >= 0 ? 2 : 1;
  for (;;) {
    // Rounded up, so 0.4 ms left becomes a 1 ms wait instead of 0, which would end the loop early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // The cap, about 12 days in milliseconds, keeps the value within an int; a longer deadline
    // just polls again.
    const int n = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("poll: ") + std::strerror(errno));
    if (n > 0 || fds[0].revents != 0) break;
  }
  // Asked first whatever ended the loop, so an answer that came in together with the stop or the
  // deadline is still returned.
  if (std::optional<Result<AddrInfoList>> answer = job->TakeOrLeave()) return std::move(*answer);
  if (count == 2 && fds[1].revents != 0) return Fail("cancelled", ErrorKind::Cancelled);
  return Fail("resolving " + host + ": time-out", ErrorKind::Timeout);
}

}  // namespace corvane::platform
