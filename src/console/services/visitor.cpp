#include "console/services/visitor.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/pathutil.hpp"
#include "base/stop_wait.hpp"
#include "platform/files/fs.hpp"
#include "platform/files/ownership.hpp"
#include "platform/files/tempdir.hpp"
#include "platform/net/tcp.hpp"
#include "platform/process/process.hpp"
#include "platform/session/env.hpp"

namespace corvane::console {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kFrpcName = "frpc";

constexpr auto kAttemptTimeout = 300ms;
constexpr auto kAttemptPause = 150ms;
constexpr auto kEarlyPhase = 1s;  // attempts kEarlyPause apart, then kAttemptPause
constexpr auto kEarlyPause = 10ms;
constexpr auto kProbeConnectTimeout = 2s;
constexpr auto kProbeDeadline = 4s;
constexpr std::size_t kProbeReadMax = 64;
constexpr unsigned char kTpktVersion = 3;

}  // namespace

const unsigned char kRdpProbe[19] = {
    0x03, 0x00, 0x00, 0x13,  // TPKT: version 3, length 19
    0x0E, 0xE0,              // X.224: length indicator 14, Connection Request
    0x00, 0x00, 0x00, 0x00,  // destination and source reference
    0x00,                    // class 0
    0x01, 0x00, 0x08, 0x00,  // RDP negotiation request, flags 0, length 8
    0x03, 0x00, 0x00, 0x00,  // requested protocols: TLS and CredSSP
};

std::string findFrpc() {
  if (auto beside = platform::BesideExecutable(kFrpcName); beside && platform::Exists(*beside)) {
    return *beside;
  }
  // "frpc" lets the Windows search add each PATHEXT extension; a match found
  // only relative to the working directory would depend on where the
  // console was started, so it does not count.
  auto found = platform::LookPath(kFrpcName, {.absoluteOnly = true});
  return found ? *found : std::string();
}

Tunnel::Tunnel(std::string dir) : dir_(std::move(dir)) {
  (void)platform::WriteFile(pathutil::Join(dir_, kTunnelOwnerFile),
                            std::to_string(platform::ProcessId()));
}

int RemoveStaleTunnels(const std::string& tempDir, const std::string& prefix) {
  std::error_code ec;
  std::vector<std::string> stale;
  for (const auto& entry : std::filesystem::directory_iterator(platform::FsPath(tempDir), ec)) {
    const std::string name = platform::PathText(entry.path().filename());
    if (!name.starts_with(prefix) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const std::string dir = platform::PathText(entry.path());
    Result<std::string> owner = platform::ReadFile(pathutil::Join(dir, kTunnelOwnerFile));
    if (!owner) continue;
    int pid = 0;
    const char* end = owner->data() + owner->size();
    auto [at, ec] = std::from_chars(owner->data(), end, pid);
    if (ec != std::errc() || at != end || pid <= 0 || pid == platform::ProcessId() ||
        platform::ProcessExists(pid)) {
      continue;
    }
    stale.push_back(dir);
  }
  for (const std::string& dir : stale) platform::RemoveAllQuiet(dir);
  return static_cast<int>(stale.size());
}

Tunnel::~Tunnel() {
  if (visitor_) {
    (void)visitor_->Kill();
    (void)visitor_->Wait();
  }
  if (!dir_.empty()) platform::RemoveAllQuiet(dir_);
}

bool waitPortReady(int port, std::chrono::milliseconds limit) {
  return waitPortReady(port, limit, std::stop_token());
}

bool waitPortReady(int port, std::chrono::milliseconds limit, std::stop_token stop) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  while (Clock::now() < deadline && !stop.stop_requested()) {
    // An attempt under way at the deadline still finishes and counts.
    if (platform::TcpConnectable("127.0.0.1", port, kAttemptTimeout)) return true;
    // A visitor usually listens within a few milliseconds of its start.
    const bool early = Clock::now() - start < kEarlyPhase;
    if (!SleepFor(stop, early ? kEarlyPause : kAttemptPause)) return false;
  }
  return false;
}

std::optional<bool> ListensOn(int port, int pid) {
  Result<platform::PortListener> listener = platform::LoopbackListener(port);
  if (!listener) return std::nullopt;
  if (listener->pid && *listener->pid != 0) return *listener->pid == pid;
  if (listener->inode) {
    Result<bool> holds = platform::HoldsSocket(pid, *listener->inode);
    if (holds) return *holds;
    // Another account's process cannot be ours; a process that is gone
    // tells nothing here (its end is seen by its owner).
    if (holds.error().Is(ErrorKind::Denied)) return false;
  }
  return std::nullopt;
}

namespace {

// What the visitor's log says of its start so far, if anything.
std::optional<VisitorUp> FromLog(const std::string& logPath) {
  Result<std::string> text = platform::ReadFile(logPath);
  if (!text) return std::nullopt;
  if (text->find(kVisitorStartedLine) != std::string::npos) {
    return VisitorUp{VisitorUp::Outcome::Listening, ""};
  }
  const std::size_t at = text->find(kVisitorStartErrorLine);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + std::string_view(kVisitorStartErrorLine).size();
  std::string why = text->substr(from, text->find_first_of("\r\n", from) - from);
  // Go's words for a port in use, on Linux and on Windows.
  const bool taken = why.find("address already in use") != std::string::npos ||
                     why.find("Only one usage of each socket address") != std::string::npos;
  return VisitorUp{taken ? VisitorUp::Outcome::PortTaken : VisitorUp::Outcome::StartFailed,
                   std::move(why)};
}

}  // namespace

VisitorUp waitVisitorListening(platform::Process& visitor, int port, const std::string& logPath,
                               std::chrono::milliseconds limit, std::stop_token stop) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const std::string where = "127.0.0.1:" + std::to_string(port);
  for (;;) {
    if (auto said = FromLog(logPath)) return *said;
    if (std::optional<bool> ours = ListensOn(port, visitor.Pid())) {
      if (*ours) return {VisitorUp::Outcome::Listening, ""};
      return {VisitorUp::Outcome::PortTaken, where + " 上已有其他程序在监听"};
    }
    if (auto ended = visitor.TryWait(); ended && ended->has_value()) {
      // It may have said why just before it ended.
      if (auto said = FromLog(logPath)) return *said;
      return {VisitorUp::Outcome::Exited, "退出码 " + std::to_string(**ended)};
    }
    if (Clock::now() >= deadline) return {VisitorUp::Outcome::TimedOut, ""};
    const bool early = Clock::now() - start < kEarlyPhase;
    if (!SleepFor(stop, early ? kEarlyPause : kAttemptPause)) {
      return {VisitorUp::Outcome::Stopped, ""};
    }
  }
}

Status probeRDP(int port) {
  auto conn = platform::TcpConn::Dial("127.0.0.1", port, kProbeConnectTimeout);
  if (!conn) return Fail(conn.error());
  conn->SetDeadline(Clock::now() + kProbeDeadline);
  auto wrote =
      conn->Write(std::string_view(reinterpret_cast<const char*>(kRdpProbe), sizeof kRdpProbe));
  if (!wrote) return Fail(wrote.error());
  auto answer = conn->Read(kProbeReadMax);
  if (!answer) return Fail(answer.error());
  return CheckProbeAnswer(*answer);
}

Status CheckProbeAnswer(std::string_view answer) {
  if (answer.empty()) return Fail("RDP 无响应");
  auto first = static_cast<unsigned char>(answer[0]);
  if (first == kTpktVersion) return {};
  char text[64];
  std::snprintf(text, sizeof text, "响应不是 TPKT(首字节 %02X)", first);
  return Fail(text);
}

}  // namespace corvane::console
