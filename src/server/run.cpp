/*
 * Turns RunOptions into a running server and takes it down again. Run checks and parses the
 * options, loads the certificate, the relay token and the database, then starts the plugin
 * listener, the API listener and the relay, in that order, and waits for the stop token. Its
 * locals own these parts: the handlers of the two HTTP servers refer to the store and the Api,
 * which are therefore declared earlier and destroyed later. Failures come back as a RunError,
 * which Unusable and Failed mark as a configuration fault or not.
 */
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
#include "platform/files/ownership.hpp"
#include "platform/files/private_dir.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/http_server.hpp"
#include "platform/process/hangup.hpp"
#include "platform/process/process.hpp"
#include "platform/service/service_notify.hpp"
#include "platform/session/env.hpp"
#include "server/accounts/password.hpp"
#include "server/accounts/secret.hpp"
#include "server/api/api.hpp"
#include "server/relay/relay.hpp"
#include "server/relay/relay_plugin.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;

// 65536 bytes, the request body limit of both the plugin listener and the API.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// The host is kept without the brackets of an IPv6 literal; ListenUrl puts them back.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives "[::1]"
// and "8080", and then the host "::1" with port 8080.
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
  // The number must use up all the digits: "80a" stops early and is refused, and so is "-1", as
  // the target is unsigned. Port 0 passes and asks the system for a free port.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
    return Fail("-listen 的端口无效: " + digits);
  }
  // ":8080" therefore means all IPv4 interfaces. The callers look at the host after this, so an
  // omitted host is judged as 0.0.0.0.
  if (host.empty()) host = "0.0.0.0";
  return HostPort{host, static_cast<std::uint16_t>(port)};
}

// Both ends are included and may be equal: "5000-5000" is a range of one port. The split is at the
// first dash, so in "1-2-3" the second number would be "2-3", which is refused for its leftover
// text.
Result<std::pair<std::int64_t, std::int64_t>> ParsePortRange(const std::string& text) {
  const std::size_t dash = text.find('-');
  std::int64_t first = 0, last = 0;
  // Parsing into a signed type accepts a minus sign, so the lower bound is what refuses "-5"; an
  // empty text fails in from_chars.
  const auto number = [](std::string_view digits, std::int64_t& out) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size() && out > 0 && out <= 65535;
  };
  // The test for a dash has to come first: the substr calls after it rely on a real position.
  if (dash == std::string::npos || !number(std::string_view(text).substr(0, dash), first) ||
      !number(std::string_view(text).substr(dash + 1), last) || first > last) {
    return Fail("-visitor-ports 需要 FIRST-LAST 形式的端口范围,而不是 " + text);
  }
  return std::pair{first, last};
}

// Strips both ends but keeps white space inside. A token file usually ends in a newline, which
// must not become part of the token.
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
  // An existing package directory wins over the environment. Further down, a variable that is set
  // but empty counts as unset, so no path is built from an empty base.
  if (platform::Exists(kPackageDataDir)) return kPackageDataDir;
  if (auto xdg = platform::GetEnv("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    return pathutil::Join(*xdg, "corvane-server");
  }
  if (auto home = platform::GetEnv("HOME"); home && !home->empty()) {
    return pathutil::Join(pathutil::Join(*home, ".local/share"), "corvane-server");
  }
  return "server-data";
}

Status CheckDataOwner(const std::string& dataDir) {
  const std::string db = DatabasePath(dataDir);
  // No database yet, as at a first start: there is no owner to compare, and opening the store will
  // create the file.
  if (!platform::Exists(db)) return {};
  Result<platform::FileOwnership> owner = platform::FileOwnershipOf(db);
  if (!owner) return Fail(Error::Wrap("数据库 " + db, owner.error()));
  if (owner->owner != platform::CurrentAccount()) {
    return Fail("数据库 " + db + " 属于另一账户(" + owner->owner +
                "):请以该账户运行,例如 sudo -u corvane-server corvane-server …");
  }
  return {};
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir, const std::string& db) {
  if (!db.empty()) return OpenPostgresStore(db);
  // The owner is checked before the open, because opening may already create files beside the
  // database.
  if (Status owned = CheckDataOwner(dataDir); !owned) return std::unexpected(owned.error());
  return OpenSqliteStore(DatabasePath(dataDir));
}

Result<std::string> LoadRelayToken(const std::string& dataDir, const std::string& file) {
  const std::string path = file.empty() ? pathutil::Join(dataDir, "relay-token") : file;
  Result<std::string> text = platform::ReadFile(path);
  // Only a missing default file leads to a new token. A file named by the administrator must
  // exist, and a default file that exists but cannot be read stays an error; replacing it would
  // part the server from an frps that still uses the old token.
  if (!text && file.empty() && text.error().Is(ErrorKind::NotFound)) {
    const std::string token = NewSecret(24);
    // The newline is for the file alone: the next start trims it, while this start returns the
    // token without it.
    if (Status st = platform::WriteFileAtomic(path, token + "\n"); !st) {
      return Fail(Error::Wrap("写入中继令牌 " + path + " 失败", st.error()));
    }
    log::Line("server: 已生成中继令牌 " + path + "(frps 的 auth.token 须与之相同)");
    return token;
  }
  if (!text) return Fail(Error::Wrap("读取中继令牌 " + path + " 失败", text.error()));
  std::string token = TrimSpace(*text);
  // A file of nothing but white space ends here too, since it is trimmed first.
  if (token.empty()) return Fail("中继令牌文件 " + path + " 为空");
  return token;
}

namespace {

// The settings of a run, checked and taken apart.
struct Checked {
  HostPort listen;
  HostPort pluginListen;
  std::pair<std::int64_t, std::int64_t> visitorPorts;
  bool tls = false;
};

// Starts nothing and touches no file, so a refusal leaves nothing to undo. The first fault found
// is the one reported.
Result<Checked> Check(const RunOptions& o) {
  if (o.relayAddr.empty()) return Fail("缺少 -relay-addr(代理与访客连接中继的地址)");
  if (o.relayPort <= 0 || o.relayPort > 65535) return Fail("-relay-port 无效");
  if (o.rdpPort <= 0 || o.rdpPort > 65535) return Fail("-rdp-port 无效");
  if (o.relayMode != "managed" && o.relayMode != "external") {
    return Fail("-relay 只能是 managed 或 external");
  }
  // The two sides differ when exactly one of the files is given. Past this line the certificate
  // alone decides whether TLS is on.
  if (o.tlsCert.empty() != o.tlsKey.empty()) return Fail("-tls-cert 与 -tls-key 须同时给出");
  Checked c;
  c.tls = !o.tlsCert.empty();
  Result<HostPort> listen = ParseListen(o.listen);
  if (!listen) return std::unexpected(listen.error());
  c.listen = *listen;
  // Plain HTTP needs either a loopback host or the explicit option. The parsed host is used, so
  // ":8080" is judged as 0.0.0.0.
  if (!c.tls && !o.insecureHttp && !platform::IsLoopbackHost(c.listen.host)) {
    return Fail(
        "不带 TLS 时只监听本机回环地址:密码与令牌不能明文经过网络。请用 -tls-cert 与 "
        "-tls-key 提供证书;若前面有 TLS 反向代理,加 -insecure-http");
  }
  Result<HostPort> plugin = ParseListen(o.pluginListen);
  if (!plugin) return std::unexpected(plugin.error());
  // Unlike the API's address, this one has no option that lifts the loopback rule.
  if (!platform::IsLoopbackHost(plugin->host)) {
    return Fail("-plugin-listen 只能是本机回环地址(中继插件不对外提供)");
  }
  c.pluginListen = *plugin;
  Result<std::pair<std::int64_t, std::int64_t>> ports = ParsePortRange(o.visitorPorts);
  if (!ports) return std::unexpected(ports.error());
  c.visitorPorts = *ports;
  return c;
}

// The relay's guard: a loopback listener that only frps calls.
Result<std::unique_ptr<platform::HttpServer>> StartPlugin(Store& store, const HostPort& where) {
  platform::ServerOptions po;
  po.host = where.host;
  po.port = where.port;
  po.maxBodyBytes = kMaxBodyBytes;
  // The handler keeps a reference to the store, which must outlive the returned server.
  Result<std::unique_ptr<platform::HttpServer>> plugin = platform::HttpServer::Start(
      po, [&store](const platform::ServerRequest& req) { return ServeRelayPlugin(store, req); });
  if (!plugin) return Fail(Error::Wrap("监听 " + where.host + " 失败", plugin.error()));
  return plugin;
}

// The frps program a managed relay runs, found and executable; empty for an
// external relay.
Result<std::string> FrpsProgram(const RunOptions& o) {
  // The empty path is never run: StartRelay returns for the same mode before it reads the path.
  if (o.relayMode != "managed") return std::string();
  const std::string named = o.frpsPath.empty() ? FindFrps() : o.frpsPath;
  Result<std::string> found = platform::LookPath(named, {.absoluteOnly = true});
  if (!found) {
    return Fail(
        Error::Wrap("中继 frps 无法运行(用 -frps 指明其路径,或用 -relay external)", found.error()));
  }
  return found;
}

// frps as the server's child, listening when this returns; or the settings
// for the administrator's own.
Result<std::unique_ptr<RelaySupervisor>> StartRelay(const RunOptions& o, const std::string& frps,
                                                    const std::string& token,
                                                    const std::string& pluginAddr,
                                                    std::stop_token stopping) {
  if (o.relayMode != "managed") {
    log::Line(
        "server: 中继由管理员运行;请在 frps 的配置中加入(auth.token 与中继令牌相同,"
        "detailedErrorsToClient = false):\n" +
        RelayPluginSettings(pluginAddr));
    // A success that holds null. Run tells an external relay from a managed one by this pointer
    // when it words the status.
    return std::unique_ptr<RelaySupervisor>();
  }
  RelayOptions ro;
  ro.frpsPath = frps;
  ro.dataDir = o.dataDir;
  ro.bindAddr = o.relayBind;
  ro.port = o.relayPort;
  ro.token = token;
  ro.pluginAddr = pluginAddr;
  // The same stop token that Run waits on, so a stop requested during the start can reach the
  // supervisor.
  ro.stopping = std::move(stopping);
  Result<std::unique_ptr<RelaySupervisor>> started = RelaySupervisor::Start(ro);
  if (started) {
    log::Line("server: 中继 frps 已启动,监听 " + o.relayBind + ":" + std::to_string(o.relayPort));
  }
  return started;
}

// The handler refers to `api`, which must outlive the server. The TLS object is shared with Run's
// SIGHUP handler, so a reload there acts on the one this server uses; it is null for plain HTTP.
Result<std::unique_ptr<platform::HttpServer>> StartApi(const RunOptions& o, const Checked& c,
                                                       std::shared_ptr<platform::ServerTls> tls,
                                                       Api& api) {
  platform::ServerOptions so;
  so.tls = std::move(tls);
  so.host = c.listen.host;
  so.port = c.listen.port;
  so.maxBodyBytes = kMaxBodyBytes;
  so.maxConnections = 4096;
  Result<std::unique_ptr<platform::HttpServer>> server = platform::HttpServer::Start(
      so, [&api](const platform::ServerRequest& req) { return api.Serve(req); });
  if (!server) return Fail(Error::Wrap("监听 " + o.listen + " 失败", server.error()));
  return server;
}

// The API's address as clients write it: "https://0.0.0.0:8443".
std::string ListenUrl(const Checked& c, std::uint16_t port) {
  const bool v6 = c.listen.host.find(':') != std::string::npos;
  const std::string hostText = v6 ? "[" + c.listen.host + "]" : c.listen.host;
  return std::string(c.tls ? "https://" : "http://") + hostText + ":" + std::to_string(port);
}

// Tells systemd (under a unit of Type=notify; elsewhere nothing happens).
void Notify(platform::ServicePhase phase, const std::string& status = {}) {
  // A failed notice is logged and the server carries on.
  if (Status st = platform::NotifyServiceManager(phase, status); !st) {
    log::Line("server: 通知 systemd 失败: " + st.error().Text());
  }
}

// Blocks until a stop is requested. If that has already happened, the callback runs inside the
// constructor of `wake`, on this thread; the lock below is therefore taken only after `wake`
// exists, or the thread would wait for itself.
void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::stop_callback wake(stop, [&] {
    std::lock_guard lock(mu);
    stopping = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The flag covers a stop that comes before the wait begins, as well as spurious wake-ups. On
  // return `wake` is destroyed before the mutex, the condition variable and the flag that its
  // callback uses.
  cv.wait(lock, [&] { return stopping; });
}

// For faults that an unchanged restart would meet again.
std::unexpected<RunError> Unusable(Error e) {
  return std::unexpected(RunError{.configuration = true, .error = std::move(e)});
}

// For faults that may pass without a change of configuration, such as a database that does not
// answer.
std::unexpected<RunError> Failed(Error e) {
  return std::unexpected(RunError{.configuration = false, .error = std::move(e)});
}

}  // namespace

// Each failed step returns early, and the locals made so far are destroyed in reverse order: the
// relay before the listeners, the listeners before the Api, the hasher and the store. Keep that
// order of declarations when adding a part.
RunStatus Run(const RunOptions& options, std::stop_token stop,
              const std::function<void(std::uint16_t)>& ready) {
  // Everything the configuration names is tried before anything starts: a
  // fault there ends the run with one line and no relay left behind.
  Result<Checked> checked = Check(options);
  if (!checked) return Unusable(checked.error());
  std::shared_ptr<platform::ServerTls> tls;
  if (checked->tls) {
    Result<std::shared_ptr<platform::ServerTls>> loaded =
        platform::ServerTls::Load(options.tlsCert, options.tlsKey);
    if (!loaded) return Unusable(loaded.error());
    tls = std::move(*loaded);
  }
  Result<std::string> frps = FrpsProgram(options);
  if (!frps) return Unusable(frps.error());
  // The directory must exist before the next two steps, which may write the token file and the
  // database into it.
  if (Status made = platform::EnsurePrivateDir(options.dataDir); !made) {
    return Unusable(Error::Wrap("数据目录 " + options.dataDir, made.error()));
  }
  Result<std::string> token = LoadRelayToken(options.dataDir, options.relayTokenFile);
  if (!token) return Unusable(token.error());
  Result<std::unique_ptr<Store>> store = OpenStore(options.dataDir, options.db);
  // A PostgreSQL that does not answer yet may well answer a moment later.
  if (!store) return options.db.empty() ? Unusable(store.error()) : Failed(store.error());
  Result<std::unique_ptr<PasswordHasher>> passwords = PasswordHasher::Create();
  if (!passwords) return Failed(passwords.error());
  ApiSettings settings;
  // This is the address agents and visitors dial, not relayBind, on which a managed frps listens.
  settings.relay = Relay{options.relayAddr, options.relayPort, *token};
  settings.rdpPort = options.rdpPort;
  settings.bindPortFirst = checked->visitorPorts.first;
  settings.bindPortLast = checked->visitorPorts.second;
  Api api(**store, **passwords, settings);

  // The relay's guard first, so frps never runs unguarded; the API's
  // listener before frps, so an address that cannot be bound starts no relay.
  Result<std::unique_ptr<platform::HttpServer>> plugin =
      StartPlugin(**store, checked->pluginListen);
  if (!plugin) return Unusable(plugin.error());
  const std::string pluginAddr =
      checked->pluginListen.host + ":" + std::to_string((*plugin)->Port());
  Result<std::unique_ptr<platform::HttpServer>> server = StartApi(options, *checked, tls, api);
  if (!server) return Unusable(server.error());
  Result<std::unique_ptr<RelaySupervisor>> relay =
      StartRelay(options, *frps, *token, pluginAddr, stop);
  if (!relay) return Failed(relay.error());

  const std::string url = ListenUrl(*checked, (*server)->Port());
  log::Line("server: listening on " + url + ",数据目录 " + options.dataDir + ",中继 " +
            options.relayAddr + ":" + std::to_string(options.relayPort));
  // Kept as a string because the SIGHUP handler sends it again after each reload that does not
  // fail.
  const std::string status =
      "listening on " + url +
      (*relay ? ", relay on " + options.relayBind + ":" + std::to_string(options.relayPort)
              : ", relay (external) at " + options.relayAddr + ":" +
                    std::to_string(options.relayPort));
  if (ready) ready((*server)->Port());
  Notify(platform::ServicePhase::Ready, status);

  {
    // SIGHUP: the certificate files are read again; connections open keep
    // theirs. A refused reload keeps the old certificate and says so in the
    // status until a later reload succeeds.
    platform::HangupWatch hangup([tls, status] {
      // Reloading must be followed by Ready, so each of the three ways out of this handler sends
      // it.
      Notify(platform::ServicePhase::Reloading);
      if (!tls) {
        log::Line("server: SIGHUP: 未启用 TLS,无需重读");
        return Notify(platform::ServicePhase::Ready, status);
      }
      if (Status st = tls->Reload(); !st) {
        log::Line("server: SIGHUP: 重新读取 TLS 证书失败,继续使用原证书: " + st.error().Text());
        return Notify(platform::ServicePhase::Ready,
                      "TLS 证书重读失败,继续使用原证书: " + st.error().Text());
      }
      log::Line("server: SIGHUP: 已重新读取 TLS 证书");
      Notify(platform::ServicePhase::Ready, status);
    });
    // The SIGHUP watch lives only in this block, so it is gone before Stopping is sent and no
    // reload can report Ready after that.
    WaitForStop(stop);
  }
  Notify(platform::ServicePhase::Stopping);
  log::Line("server: 正在停止(处理中的请求最多再等 10 秒)");
  (*server)->StopGracefully(10s);
  // Destroys the API server here, while the Api and the store it refers to still exist. The relay
  // goes at the return, before the plugin listener that guards it.
  server->reset();
  log::Line("server: 已停止");
  return {};
}

}  // namespace corvane::server
