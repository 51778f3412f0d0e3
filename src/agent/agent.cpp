/*
 * Sets up one agent on its data directory and keeps the state that control requests read. New
 * secures the directory, takes the instance lock, clears leftovers and loads the stored identity;
 * a stored binding also gets a supervisor, which runs only once startBackend starts it. The
 * machine key is plain in memory and is sealed and unsealed on its way to and from identity.json.
 * Tunnel text from the server goes through checkedFrpcConfig before it gets the local log block.
 * Binding, supervisor and last error are shared between threads under mu_.
 */
#include "agent/agent.hpp"

#include "agent/frpc_supervisor.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/pathutil.hpp"
#include "base/short_text.hpp"
#include "common/frpccheck/frpccheck.hpp"
#include "common/frpcgen/frpcgen.hpp"
#include "common/json/fields.hpp"
#include "common/json/record.hpp"
#include "common/meta/meta.hpp"
#include "common/rdpcheck/rdpcheck.hpp"
#include "platform/files/fs.hpp"
#include "platform/files/private_dir.hpp"
#include "platform/process/process.hpp"
#include "platform/secrets/seal.hpp"
#include "platform/service/service_notify.hpp"
#include "platform/session/env.hpp"

namespace corvane::agent {
namespace {

#ifdef _WIN32
constexpr const char* kOS = "windows";
#else
constexpr const char* kOS = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

// identity.json as stored: the machine key sealed and in base64.
struct IdentityFile {
  std::int64_t machineId = 0;
  std::string machineKey;
  std::string name;
  std::string serverUrl;
  std::int64_t configVersion = 0;
  json::Time boundAt;
};

// Fields are written in the order listed here, and the keys are the stored format: renaming one
// stops existing identity files from loading as before.
constexpr auto kIdentityFile = json::Object<IdentityFile>(
    "identity", json::Field("machineId", &IdentityFile::machineId),
    json::Field("machineKey", &IdentityFile::machineKey), json::Field("name", &IdentityFile::name),
    json::Field("serverUrl", &IdentityFile::serverUrl),
    json::Field("configVersion", &IdentityFile::configVersion),
    json::Field("boundAt", &IdentityFile::boundAt));

Status WriteJson(json::Writer& w, const IdentityFile& f) { return kIdentityFile.Write(w, f); }
Status ReadJson(const json::Value& v, IdentityFile& f) { return kIdentityFile.Read(v, f); }

// A stored key that does not unseal is taken as a plain key, so files that
// hold one are still read.
std::string UnsealKey(const std::string& stored) {
  // Decoding alone does not prove that a key is sealed: a plain key of 64 hex digits is also valid
  // base64, for 48 bytes. Only a successful unseal decides; otherwise the stored text is returned
  // untouched.
  if (std::optional<std::string> raw = base64::Decode(stored)) {
    if (Result<std::string> plain = platform::Unseal(platform::SealScope::Machine, *raw)) {
      return *plain;
    }
  }
  return stored;
}

// 32-bit FNV-1a: xor first, then multiply, with unsigned wrap-around. Empty input gives the start
// value 2166136261, and "a" gives 0xe40c292c.
std::uint32_t fnv32(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// The path is hashed because a Windows object name may hold no backslash after its "Global\"
// prefix, which makes the name visible across sessions.
std::string instanceMutexName(const std::string& dataDir) {
  return "Global\\corvane-agent-" + HexNumber(fnv32(dataDir));
}

Result<platform::InstanceLock> acquireInstanceMutex(const std::string& dataDir) {
  Result<platform::InstanceLock> lock = platform::InstanceLock::Acquire(instanceMutexName(dataDir));
  // Only a held lock gets the message for the user, and it keeps the Busy kind; other failures
  // pass through as they are.
  if (!lock && lock.error().Is(ErrorKind::Busy)) {
    return Fail("已有 Agent 实例在运行(全局互斥体被占),拒绝多开", ErrorKind::Busy);
  }
  return lock;
}

std::string identityPath(const std::string& dataDir) {
  return pathutil::Join(dataDir, "identity.json");
}

std::string frpcConfPath(const std::string& dataDir) {
  return pathutil::Join(dataDir, "frpc.toml");
}

Result<std::optional<Identity>> loadIdentity(const std::string& dataDir) {
  Result<std::string> text = platform::ReadFile(identityPath(dataDir));
  if (!text) {
    // A missing file is a success with an empty optional, meaning unbound. An unreadable or
    // malformed file is an error, so New fails instead of starting as if unbound.
    if (text.error().Is(ErrorKind::NotFound)) return std::optional<Identity>();
    return std::unexpected(text.error());
  }
  IdentityFile f;
  if (Status st = json::Decode(*text, f); !st) return std::unexpected(st.error());
  return std::optional<Identity>(Identity{f.machineId, UnsealKey(f.machineKey), f.name, f.serverUrl,
                                          f.configVersion, f.boundAt});
}

Status saveIdentity(const std::string& dataDir, const Identity& id) {
  Result<std::string> sealed = platform::Seal(platform::SealScope::Machine, id.MachineKey);
  if (!sealed) return std::unexpected(sealed.error());
  // Initialised by position: name and serverUrl are both strings, so swapping them would still
  // compile.
  IdentityFile f{id.MachineID, base64::Encode(*sealed), id.Name,
                 id.ServerURL, id.ConfigVersion,        id.BoundAt};
  Result<std::string> text = json::EncodeIndented(f);
  if (!text) return std::unexpected(text.error());
  return platform::WriteFileAtomic(identityPath(dataDir), *text);
}

// Run for a binding that is given up: frpc.toml goes too because it holds the tunnel secret, while
// frpc.log stays.
void removeIdentity(const std::string& dataDir) {
  (void)platform::RemoveFile(identityPath(dataDir));
  (void)platform::RemoveFile(frpcConfPath(dataDir));
}

Result<std::string> checkedFrpcConfig(const Config& cfg, const std::string& serverConfig) {
  if (corvane::Status ok = frpccheck::CheckServerConfig(serverConfig, cfg.RdpPort); !ok) {
    log::Line("agent: " + ok.error().Text());
    return std::unexpected(ok.error());
  }
  return agentFrpcConfig(cfg.DataDir, serverConfig);
}

// The log block must come first: its keys are top-level, and in TOML a key after a table header
// such as [[proxies]] would belong to that table. Forward slashes avoid backslash escapes in the
// quoted path.
std::string agentFrpcConfig(const std::string& dataDir, const std::string& serverConfig) {
  return frpcgen::LogBlock(pathutil::ToSlash(pathutil::Join(dataDir, "frpc.log"))) + serverConfig;
}

std::string OSInfo() {
  return std::string(kOS) + "/" + kArch + " host=" + platform::HostName().value_or("");
}

std::string FindFrpc() {
  std::optional<std::string> beside = platform::BesideExecutable("frpc");
  if (beside && platform::Exists(*beside)) return *beside;
  if (Result<std::string> found = platform::LookPath("frpc", {.absoluteOnly = true})) return *found;
  // Nothing was found, yet a path is still returned, so callers get a name to report or try later.
  return beside ? *beside : pathutil::Join(".", platform::ExecutableFileName("frpc"));
}

Agent::Agent(Config cfg) : cfg_(std::move(cfg)) {}

Agent::~Agent() {
  // The list is moved out under bgMu_ and joined after its release, so a task that needs that lock
  // can still finish. The other members are still alive during the join.
  std::list<BackgroundTask> pending;
  {
    std::lock_guard lock(bgMu_);
    pending.swap(background_);
  }
  pending.clear();  // joins
}

Result<std::unique_ptr<Agent>> Agent::New(Config cfg) {
  if (corvane::Status st = platform::EnsurePrivateDir(
          cfg.DataDir, {.readerSids = cfg.ControlUsers, .group = cfg.ControlGroup});
      !st) {
    return Fail(Error::Wrap("创建数据目录 " + cfg.DataDir, st.error()));
  }
  // The lock comes before any cleanup: a second process would otherwise delete the endpoint file
  // of the agent already running.
  Result<platform::InstanceLock> lock = acquireInstanceMutex(cfg.DataDir);
  if (!lock) return std::unexpected(lock.error());
  ipc::CleanStale(cfg.DataDir);
  // Holding the lock, this is the directory's only writer: a temporary file
  // is what a crash left in the middle of a replacement (secrets included).
  platform::RemoveLeftoverTemporaries(cfg.DataDir);

  // cfg is moved from here on; use a->cfg_ below.
  std::unique_ptr<Agent> a(new Agent(std::move(cfg)));
  a->instanceLock_ = std::move(*lock);

  Result<std::optional<Identity>> id = loadIdentity(a->cfg_.DataDir);
  if (!id) {
    a->instanceLock_.Release();
    return Fail(Error::Wrap("读取机器身份", id.error()));
  }
  if (*id) {
    a->identity_ = std::move(**id);
    a->sup_ =
        newFrpcSupervisor(a->cfg_.FrpcPath, frpcConfPath(a->cfg_.DataDir), a->cfg_.FrpcEnabled);
  }
  return a;
}

apiclient::Client Agent::serverClient(const std::string& url) {
  // The token is copied under mu_ because Run sets it. Before that it is a default token, which
  // never signals a stop.
  std::stop_token stop;
  {
    std::lock_guard lock(mu_);
    stop = stopping_;
  }
  return apiclient::New(url, std::move(stop));
}

Identity Agent::identitySnapshot() {
  std::lock_guard lock(mu_);
  // Unbound gives a default Identity with MachineID 0, so callers need no optional.
  return identity_.value_or(Identity{});
}

void Agent::setError(std::string text) {
  // An error text carries words of the server (made short where they were
  // read) after ours; every status request copies it under mu_.
  std::string kept = ShortText(text, kLastErrorBytes);
  std::lock_guard lock(mu_);
  lastErr_ = std::move(kept);
}

types::IPCStatus Agent::Status() {
  std::lock_guard lock(mu_);
  types::IPCStatus st;
  st.serverUrl = cfg_.ServerURL;
  st.agentVersion = meta::kVersion;
  st.lastError = lastErr_;
  if (identity_) {
    st.bound = true;
    st.machineId = identity_->MachineID;
    st.name = identity_->Name;
    st.configVersion = identity_->ConfigVersion;
  }
  if (sup_) {
    st.frpcRunning = sup_->Running();
    // The agent's own error wins; frpc's is shown only when lastErr_ is empty.
    if (std::optional<Error> err = sup_->Err(); err && st.lastError.empty()) {
      st.lastError = "frpc: " + err->Text();
    }
  }
  rdpcheck::Result rdp = rdpcheck::Check(cfg_.RdpPort);
  st.rdpAvailable = rdp.available;
  st.rdpDetail = rdp.detail;
  return st;
}

void Agent::tellServiceManager(bool ready) {
  std::string status;
  {
    std::lock_guard lock(mu_);
    status = identity_ ? "已绑定 machineId=" + std::to_string(identity_->MachineID) + ",心跳 → " +
                             identity_->ServerURL
                       : "未绑定,等待控制台发起绑定";
  }
  // Sent after mu_ is released, from text built under it. The type is qualified because plain
  // Status names the member function here.
  corvane::Status sent = ready
                             ? platform::NotifyServiceManager(platform::ServicePhase::Ready, status)
                             : platform::NotifyServiceStatus(status);
  if (!sent) log::Line("agent: 通知 systemd 失败: " + sent.error().Text());
}

void Agent::startBackend() {
  // The shared_ptr copy keeps the supervisor alive if sup_ is replaced meanwhile, and Start runs
  // without mu_ held. Unbound, this does nothing.
  std::shared_ptr<frpcSupervisor> sup;
  {
    std::lock_guard lock(mu_);
    sup = sup_;
  }
  if (sup) sup->Start();
}

}  // namespace corvane::agent
