#pragma once
// Name resolution on Linux within a call's deadline, ended at once by a stop.
//
// glibc's getaddrinfo blocks for as long as the name servers make it (their
// time-outs and attempts from resolv.conf, never the caller's) and nothing
// interrupts it. So a name is looked up on a thread of its own: the caller
// waits for its answer, the deadline or the stop, whichever comes first. A
// caller that leaves first leaves the lookup behind; the lookup's thread
// frees its answer when it comes, and touches nothing of the caller's. An
// address given as text (127.0.0.1, ::1) is read at once, with no thread.

#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace corvane::platform {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// getaddrinfo's form; tests stand in a resolver of their own.
using LookupFn = std::function<int(const char* node, const char* service, const addrinfo* hints,
                                   addrinfo** result)>;

// The stream addresses of host:port. `cancelFd` (-1: none) turns readable
// on a stop: ErrorKind::Cancelled. The deadline passing first:
// ErrorKind::Timeout. A name the resolver refuses: "cannot resolve <host>:
// <reason>".
Result<AddrInfoList> ResolveStream(const std::string& host, int port,
                                   std::chrono::steady_clock::time_point deadline, int cancelFd,
                                   const LookupFn& lookup = ::getaddrinfo);

}  // namespace corvane::platform
