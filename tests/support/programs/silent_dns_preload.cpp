// Name servers that never answer, for a program started with this library
// in LD_PRELOAD (Linux): a name under ".dns.test" resolves to 127.0.0.1 until
// the file that SILENT_DNS_FILE names exists; from then on a lookup of it
// never returns, as getaddrinfo waits on name servers that never answer (for
// as long as resolv.conf's time-outs and attempts make it: minutes). While
// such a lookup waits, the file "<SILENT_DNS_FILE>.waiting" exists. Every
// other lookup, and every lookup of an address given as text, is the
// system's.

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

bool InTestDomain(const char* node) {
  static const char kSuffix[] = ".dns.test";
  const size_t n = strlen(node), k = sizeof kSuffix - 1;
  return n > k && strcmp(node + n - k, kSuffix) == 0;
}

void WaitForEver(const char* flag) {
  char waiting[4096];
  if (strlen(flag) + sizeof ".waiting" <= sizeof waiting) {
    strcpy(waiting, flag);
    strcat(waiting, ".waiting");
    const int fd = ::open(waiting, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  for (;;) ::pause();
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  static const auto real = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  const bool numericOnly = hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0;
  if (node == nullptr || numericOnly || !InTestDomain(node)) {
    return real(node, service, hints, result);
  }
  const char* flag = ::getenv("SILENT_DNS_FILE");
  if (flag != nullptr && ::access(flag, F_OK) == 0) WaitForEver(flag);
  return real("127.0.0.1", service, hints, result);
}
