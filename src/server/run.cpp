#include "server/run.hpp"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/pathutil.hpp"
#include "platform/files/fs.hpp"
#include "platform/files/private_dir.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/http_server.hpp"
#include "platform/session/env.hpp"
#include "server/api.hpp"
#include "server/password.hpp"
#include "server/relay.hpp"
#include "server/relay_plugin.hpp"
#include "server/secret.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxBodyBytes = 64 * 1024;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

Result<HostPort> ParseListen(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    return Fail("-listen 需要 HOST:PORT 形式,而不是 " + text);
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const std::string digits = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
    return Fail("-listen 的端口无效: " + digits);
  }
  if (host.empty()) host = "0.0.0.0";
  return HostPort{host, static_cast<std::uint16_t>(port)};
}

Result<std::pair<std::int64_t, std::int64_t>> ParsePortRange(const std::string& text) {
  const std::size_t dash = text.find('-');
  std::int64_t first = 0, last = 0;
  const auto number = [](std::string_view digits, std::int64_t& out) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size() && out > 0 && out <= 65535;
  };
  if (dash == std::string::npos || !number(std::string_view(text).substr(0, dash), first) ||
      !number(std::string_view(text).substr(dash + 1), last) || first > last) {
    return Fail("-visitor-ports 需要 FIRST-LAST 形式的端口范围,而不是 " + text);
  }
  return std::pair{first, last};
}

std::string TrimSpace(std::string s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

std::string DatabasePath(const std::string& dataDir) {
  return pathutil::Join(dataDir, "server.db");
}

std::string DefaultDataDir() {
  if (auto xdg = platform::GetEnv("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    return pathutil::Join(*xdg, "corvane-server");
  }
  if (auto home = platform::GetEnv("HOME"); home && !home->empty()) {
    return pathutil::Join(pathutil::Join(*home, ".local/share"), "corvane-server");
  }
  return "server-data";
}

Result<std::string> LoadRelayToken(const std::string& dataDir, const std::string& file) {
  const std::string path = file.empty() ? pathutil::Join(dataDir, "relay-token") : file;
  Result<std::string> text = platform::ReadFile(path);
  if (!text && file.empty() && text.error().Is(ErrorKind::NotFound)) {
    const std::string token = NewSecret(24);
    if (Status st = platform::WriteFileAtomic(path, token + "\n"); !st) {
      return Fail(Error::Wrap("写入中继令牌 " + path + " 失败", st.error()));
    }
    log::Line("server: 已生成中继令牌 " + path + "(frps 的 auth.token 须与之相同)");
    return token;
  }
  if (!text) return Fail(Error::Wrap("读取中继令牌 " + path + " 失败", text.error()));
  std::string token = TrimSpace(*text);
  if (token.empty()) return Fail("中继令牌文件 " + path + " 为空");
  return token;
}

Status Run(const RunOptions& options, std::stop_token stop,
           const std::function<void(std::uint16_t)>& ready) {
  if (options.relayAddr.empty()) return Fail("缺少 -relay-addr(代理与访客连接中继的地址)");
  if (options.relayPort <= 0 || options.relayPort > 65535) return Fail("-relay-port 无效");
  if (options.rdpPort <= 0 || options.rdpPort > 65535) return Fail("-rdp-port 无效");
  if (options.relayMode != "managed" && options.relayMode != "external") {
    return Fail("-relay 只能是 managed 或 external");
  }
  Result<HostPort> pluginListen = ParseListen(options.pluginListen);
  if (!pluginListen) return std::unexpected(pluginListen.error());
  if (!platform::IsLoopbackHost(pluginListen->host)) {
    return Fail("-plugin-listen 只能是本机回环地址(中继插件不对外提供)");
  }
  Result<HostPort> listen = ParseListen(options.listen);
  if (!listen) return std::unexpected(listen.error());
  Result<std::pair<std::int64_t, std::int64_t>> visitorPorts = ParsePortRange(options.visitorPorts);
  if (!visitorPorts) return std::unexpected(visitorPorts.error());
  if (Status made = platform::EnsurePrivateDir(options.dataDir); !made) {
    return Fail(Error::Wrap("数据目录 " + options.dataDir, made.error()));
  }
  Result<std::string> token = LoadRelayToken(options.dataDir, options.relayTokenFile);
  if (!token) return std::unexpected(token.error());
  Result<std::unique_ptr<Store>> store = OpenSqliteStore(DatabasePath(options.dataDir));
  if (!store) return std::unexpected(store.error());

  Result<std::unique_ptr<PasswordHasher>> passwords = PasswordHasher::Create();
  if (!passwords) return std::unexpected(passwords.error());
  ApiSettings settings;
  settings.relay = Relay{options.relayAddr, options.relayPort, *token};
  settings.rdpPort = options.rdpPort;
  settings.bindPortFirst = visitorPorts->first;
  settings.bindPortLast = visitorPorts->second;
  Api api(**store, **passwords, settings);

  // The relay's guard first, so frps never runs unguarded.
  platform::ServerOptions po;
  po.host = pluginListen->host;
  po.port = pluginListen->port;
  po.maxBodyBytes = kMaxBodyBytes;
  Store& storeRef = **store;
  Result<std::unique_ptr<platform::HttpServer>> plugin = platform::HttpServer::Start(
      po,
      [&storeRef](const platform::ServerRequest& req) { return ServeRelayPlugin(storeRef, req); });
  if (!plugin) return Fail(Error::Wrap("监听 " + options.pluginListen + " 失败", plugin.error()));
  const std::string pluginAddr = pluginListen->host + ":" + std::to_string((*plugin)->Port());
  std::unique_ptr<RelaySupervisor> relay;
  if (options.relayMode == "managed") {
    RelayOptions ro;
    ro.frpsPath = options.frpsPath.empty() ? FindFrps() : options.frpsPath;
    ro.dataDir = options.dataDir;
    ro.bindAddr = options.relayBind;
    ro.port = options.relayPort;
    ro.token = *token;
    ro.pluginAddr = pluginAddr;
    Result<std::unique_ptr<RelaySupervisor>> started = RelaySupervisor::Start(ro);
    if (!started) return std::unexpected(started.error());
    relay = std::move(*started);
    log::Line("server: 中继 frps 已启动,监听 " + options.relayBind + ":" +
              std::to_string(options.relayPort));
  } else {
    log::Line(
        "server: 中继由管理员运行;请在 frps 的配置中加入(auth.token 与中继令牌相同,"
        "detailedErrorsToClient = false):\n" +
        RelayPluginSettings(pluginAddr));
  }

  platform::ServerOptions so;
  so.host = listen->host;
  so.port = listen->port;
  so.maxBodyBytes = kMaxBodyBytes;
  so.maxConnections = 4096;
  Result<std::unique_ptr<platform::HttpServer>> server = platform::HttpServer::Start(
      so, [&api](const platform::ServerRequest& req) { return api.Serve(req); });
  if (!server) return Fail(Error::Wrap("监听 " + options.listen + " 失败", server.error()));
  const bool v6 = listen->host.find(':') != std::string::npos;
  const std::string hostText = v6 ? "[" + listen->host + "]" : listen->host;
  log::Line("server: listening on http://" + hostText + ":" + std::to_string((*server)->Port()) +
            ",数据目录 " + options.dataDir + ",中继 " + options.relayAddr + ":" +
            std::to_string(options.relayPort));
  if (ready) ready((*server)->Port());

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::stop_callback wake(stop, [&] {
    std::lock_guard lock(mu);
    stopping = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping; });
  }
  log::Line("server: 正在停止(处理中的请求最多再等 10 秒)");
  (*server)->StopGracefully(10s);
  server->reset();
  log::Line("server: 已停止");
  return {};
}

}  // namespace corvane::server
