/*
 * Decides whether the signed-in credentials may go to the local agent. CheckAgentTrust runs three
 * checks in order and returns the first refusal: the endpoint file's ownership, the listener on
 * its port, then the server address. The owner read by the first check is passed to the second,
 * which compares it with the listening account. EndpointIsStale asks the system the same port and
 * socket questions but answers with a bool.
 */
#include "console/services/agent_trust.hpp"

#include "common/meta/meta.hpp"
#include "platform/files/ownership.hpp"
#include "platform/net/http_redirect.hpp"

namespace corvane::console {
namespace {

constexpr const char* kRefused = "未发送登录凭据:";

// The path of an address, trailing slashes dropped ("" for none).
std::string TrimmedPath(const std::string& url) {
  std::size_t scheme = url.find("://");
  std::size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string path = start == std::string::npos ? "" : url.substr(start);
  // Query and fragment go before the slashes do: /a/?x becomes /a/ and then /a, while the other
  // order would leave /a/.
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool TrustedOwner(const std::string& account) {
  if (account == platform::CurrentAccount() || platform::IsSystemAccount(account)) return true;
  std::optional<std::string> service = platform::AccountOfName(meta::kServiceAccount);
  return service && *service == account;
}

Status CheckEndpointFile(const std::string& path, platform::FileOwnership& owner) {
  Result<platform::FileOwnership> file = platform::FileOwnershipOf(path);
  if (!file)
    return Fail(kRefused + std::string("无法核对本机 Agent 的端点文件: ") + file.error().Text());
  if (!TrustedOwner(file->owner)) {
    return Fail(kRefused + std::string("本机 Agent 的端点文件 ") + path +
                " 不属于当前用户或系统账户(所有者 " + file->owner + ")");
  }
  if (file->writableByOthers) {
    return Fail(kRefused + std::string("本机 Agent 的端点文件 ") + path + " 可被其他账户修改");
  }
  owner = *file;
  return {};
}

Status CheckListener(const ipc::Info& info, const platform::FileOwnership& file) {
  const int port = static_cast<int>(info.Port);
  Result<platform::PortListener> listener = platform::LoopbackListener(port);
  const std::string prefix = kRefused + std::string("端口 ") + std::to_string(port) +
                             " 上监听的不是端点文件所记录的 Agent";
  if (!listener) return Fail(prefix + "(" + listener.error().Text() + ")");
  // The pid and the account are optional, and one the system does not report is not compared.
  if (listener->pid && *listener->pid != info.PID) {
    return Fail(prefix + "(监听进程 " + std::to_string(*listener->pid) + ",记录的进程 " +
                std::to_string(info.PID) + ")");
  }
  if (listener->account && *listener->account != file.owner) {
    return Fail(prefix + "(监听账户 " + *listener->account + ",端点文件所有者 " + file.owner + ")");
  }
  // Same account: any of its programs could have taken the freed port.
  if (listener->inode && listener->account == platform::CurrentAccount()) {
    const std::string pid = std::to_string(info.PID);
    Result<bool> holds = platform::HoldsSocket(static_cast<int>(info.PID), *listener->inode);
    // Only a vanished process or a definite no refuses here; any other lookup error lets the
    // result rest on the account match above.
    if (!holds && holds.error().Is(ErrorKind::NotFound)) {
      return Fail(prefix + "(记录的进程 " + pid + " 已不存在)");
    }
    if (holds && !*holds) return Fail(prefix + "(记录的进程 " + pid + " 并未持有这个端口)");
  }
  return {};
}

}  // namespace

bool EndpointIsStale(const ipc::Info& info) {
  Result<platform::PortListener> listener = platform::LoopbackListener(static_cast<int>(info.Port));
  // No listener at all means stale, but a lookup that failed for another reason proves nothing and
  // answers false.
  if (!listener) return listener.error().Is(ErrorKind::NotFound);
  if (listener->pid) return *listener->pid != info.PID;
  // An unreported account compares unequal to the current one, so it also ends here as not stale.
  if (!listener->inode || listener->account != platform::CurrentAccount()) return false;
  Result<bool> holds = platform::HoldsSocket(static_cast<int>(info.PID), *listener->inode);
  if (!holds) return holds.error().Is(ErrorKind::NotFound);
  return !*holds;
}

bool SameServer(const std::string& a, const std::string& b) {
  return platform::SameOrigin(a, b) && TrimmedPath(a) == TrimmedPath(b);
}

Status CheckAgentTrust(const std::string& dataDir, const ipc::Info& info,
                       const types::IPCStatus& status, const std::string& consoleServer) {
  platform::FileOwnership file;
  if (Status st = CheckEndpointFile(ipc::infoPath(dataDir), file); !st) return st;
  if (Status st = CheckListener(info, file); !st) return st;
  if (!SameServer(status.serverUrl, consoleServer)) {
    return Fail(kRefused + std::string("本机 Agent 连接的服务端 ") + status.serverUrl +
                " 与控制台的 " + consoleServer + " 不一致");
  }
  return {};
}

}  // namespace corvane::console
