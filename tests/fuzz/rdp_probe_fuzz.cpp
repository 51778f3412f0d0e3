// The RDP probe's judgement of an answer, on arbitrary bytes: it passes what
// begins with the TPKT version byte and names the first byte of anything
// else. Then the whole probe, against a loopback listener that reads the probe
// and answers with the input: the same judgement (an empty answer, the
// listener hanging up, is the probe's "EOF").

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "console/services/visitor.hpp"
#include "fuzz/fuzz_check.hpp"

namespace corvane::fuzz {
namespace {

std::string Verdict(const Status& st) { return st ? "passes" : "fails: " + st.error().Text(); }

std::string Expected(std::string_view answer) {
  if (answer.empty()) return "fails: RDP 无响应";
  const auto first = static_cast<unsigned char>(answer[0]);
  if (first == 0x03) return "passes";
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", first);
  return std::string("fails: 响应不是 TPKT(首字节 ") + hex + ")";
}

// Accepts one connection per input, reads the 19 bytes of the probe, writes
// the input and hangs up.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CORVANE_FUZZ_CHECK(
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0,
        "cannot listen");
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  int Port() const { return port_; }

  // The next connection gets `answer`.
  void Answer(std::string answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  void Serve() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string probe;
      char buf[64];
      while (probe.size() < sizeof console::kRdpProbe) {
        const ssize_t n = recv(c, buf, sizeof console::kRdpProbe - probe.size(), 0);
        if (n < 0 && errno == EINTR) continue;  // libFuzzer's time-out alarm
        if (n <= 0) break;
        probe.append(buf, static_cast<std::size_t>(n));
      }
      CORVANE_FUZZ_CHECK(
          probe == std::string_view(reinterpret_cast<const char*>(console::kRdpProbe),
                                    sizeof console::kRdpProbe),
          "the probe did not arrive whole");
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the probe stops reading after its first read
        sent += static_cast<std::size_t>(n);
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;  // guarded by mu_
  std::thread thread_;
};

Listener& TheListener() {
  static Listener* listener = new Listener();  // serves as long as the process runs
  return *listener;
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::fuzz;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const std::string judged = Verdict(corvane::console::CheckProbeAnswer(answer));
  CORVANE_FUZZ_CHECK(judged == Expected(answer), judged);

  Listener& listener = TheListener();
  listener.Answer(answer);
  const std::string probed = Verdict(corvane::console::probeRDP(listener.Port()));
  CORVANE_FUZZ_CHECK(probed == (answer.empty() ? "fails: EOF" : judged),
                     "the probe " + probed + ", its judgement " + judged);
  return 0;
}
