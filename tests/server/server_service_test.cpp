// The server as systemd runs it: a configuration it cannot use ends the
// start at once with its own exit status; under a unit of Type=notify it
// reports ready only once it answers and its relay listens, says how a
// certificate reload went, and a stop that reaches its relay too is no crash.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "platform/files/fs.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/tcp.hpp"
#include "platform/process/process.hpp"
#include "server_process.hpp"
#include "support/lib/fake_programs.hpp"
#include "support/lib/notify_socket_posix.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;
using namespace servertest;

// A port no one listens on now.
int FreePort() { return platform::TcpListener::Bind("127.0.0.1", 0).value().Port(); }

// The relay's program is the fake frp client acting as a visitor: it listens
// on the bindAddr and bindPort of frps.toml, as frps does. Each start is
// recorded in the log.
class FakeRelay {
 public:
  explicit FakeRelay(const testing::TempDir& dir, const std::string& mode = "visitor")
      : log_(dir.File("frps-starts.log")) {
    env_.Set("FAKE_FRPC_MODE", mode);
    env_.Set("FAKE_FRPC_LOG", log_);
  }
  std::vector<testing::FakeFrpcStart> Starts() const { return testing::ReadFakeFrpcStarts(log_); }

 private:
  std::string log_;
  testing::EnvGuard env_;
};

TEST(ServerService, AConfigurationItCannotUseEndsTheStartWithOneLine) {
  testing::TempDir dir, other;
  MakeCertificate(dir, "pair");
  MakeCertificate(other, "other");
  const std::string data = dir.File("data");
  ASSERT_TRUE(platform::MkdirAll(data));
  testing::WriteFile(data + "/relay-token", "token\n");
  testing::WriteFile(dir.File("not-a-program"), "text");
  platform::TcpListener taken = platform::TcpListener::Bind("127.0.0.1", 0).value();
  ASSERT_TRUE(taken.Listen(4));
  FakeRelay relay(dir);

  const std::string external = " -relay-addr 127.0.0.1 -relay external";
  const std::string run = "run -data " + data + external;
  const std::string managed = "run -data " + data + " -relay-addr 127.0.0.1 -relay managed" +
                              " -relay-bind 127.0.0.1 -relay-port " + std::to_string(FreePort());
  const std::string tls = " -listen 127.0.0.1:0 -tls-cert " + dir.File("cert.pem") + " -tls-key ";
  struct Case {
    std::string args;
    std::string says;  // a part of its one line
  } cases[] = {
      {run + tls + dir.File("missing.pem"), "TLS key " + dir.File("missing.pem")},
      {run + tls + dir.Str(), "TLS key " + dir.Str()},
      {run + tls + other.File("key.pem"), "TLS key " + other.File("key.pem")},
      {run + " -listen 127.0.0.1", "-listen 需要 HOST:PORT"},
      {run + " -listen 192.0.2.1:8080 -insecure-http", "监听 192.0.2.1:8080 失败"},
      {run + " -listen 127.0.0.1:" + std::to_string(taken.Port()),
       "监听 127.0.0.1:" + std::to_string(taken.Port()) + " 失败"},
      {run + " -listen 0.0.0.0:0", "不带 TLS 时只监听本机回环地址"},
      {managed + " -frps " + dir.File("no-frps"), "中继 frps 无法运行"},
      {managed + " -frps " + dir.File("not-a-program"), "中继 frps 无法运行"},
      {"run -data " + dir.File("not-a-program") + external,
       "数据目录 " + dir.File("not-a-program")},
  };
  for (const Case& c : cases) {
    Ran r = Command(dir, "", c.args);
    EXPECT_EQ(r.code, 78) << c.args << "\n" << r.output;
    EXPECT_TRUE(r.output.starts_with("server: ")) << r.output;
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  EXPECT_TRUE(relay.Starts().empty()) << "no relay was started";

  // A command line it cannot parse, and failures that may pass.
  EXPECT_EQ(Command(dir, "", run + " -nope").code, 2);
  Ran postgres = Command(dir, "", run + " -db postgresql://127.0.0.1:1/corvane");
  EXPECT_EQ(postgres.code, 1) << postgres.output;
  FakeRelay failing(other, "exit:1:0");
  Ran ended = Command(dir, "", managed + " -frps " + testing::FakeFrpcPath());
  EXPECT_EQ(ended.code, 1) << ended.output;
  EXPECT_NE(ended.output.find("server: 中继 frps 启动后即退出(exit status 1)"), std::string::npos)
      << ended.output;
}

// A server started as systemd starts a unit of Type=notify (NOTIFY_SOCKET
// names the test's socket), with its managed relay; its log in `log`.
Result<platform::Process> StartNotifying(const testing::NotifySocket& systemd,
                                         const std::vector<std::string>& args,
                                         const std::string& log) {
  std::vector<std::string> all = {"NOTIFY_SOCKET=" + systemd.Address(), SERVER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return platform::Process::Start("/usr/bin/env", all, {.outputPath = log});
}

TEST(ServerService, UnderSystemdItIsReadyWhenItAnswersAndSaysHowReloadsGo) {
  testing::TempDir dir;
  MakeCertificate(dir, "first");
  testing::EnvGuard trust("SSL_CERT_FILE", dir.File("ca.pem"));
  FakeRelay relay(dir);
  testing::NotifySocket systemd(dir);
  ASSERT_TRUE(systemd.Bound());
  const std::string log = dir.File("server.log");
  const int relayPort = FreePort();
  Result<platform::Process> server =
      StartNotifying(systemd,
                     {"run", "-data", dir.File("data"), "-listen", "127.0.0.1:0", "-relay-addr",
                      "127.0.0.1", "-relay", "managed", "-frps", testing::FakeFrpcPath(),
                      "-relay-bind", "127.0.0.1", "-relay-port", std::to_string(relayPort),
                      "-tls-cert", dir.File("cert.pem"), "-tls-key", dir.File("key.pem")},
                     log);
  ASSERT_TRUE(server) << server.error().Text();

  // Ready means answering, relay included, the moment it is said.
  std::optional<std::string> ready = systemd.Next();
  ASSERT_TRUE(ready) << ReadFile(log);
  std::smatch m;
  const std::regex said(
      "READY=1\nSTATUS=listening on (https://127\\.0\\.0\\.1:[0-9]+), relay on "
      "127\\.0\\.0\\.1:" +
      std::to_string(relayPort) + "\n");
  ASSERT_TRUE(std::regex_match(*ready, m, said)) << *ready;
  const std::string url = m[1];
  platform::HttpClient http(
      {.timeout = 5s, .maxBody = 4096, .useProxy = false, .maxRedirects = 0, .stop = {}});
  platform::HttpRequest healthz;
  healthz.url = url + "/healthz";
  Result<platform::HttpResponse> health = http.Send(healthz);
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(platform::TcpConnectable("127.0.0.1", relayPort, 1s));
  const std::string status = ready->substr(ready->find("STATUS="));
  ASSERT_EQ(relay.Starts().size(), 1u);
  const int frps = relay.Starts()[0].pid;
  const std::string environment = ReadFile("/proc/" + std::to_string(frps) + "/environ");
  EXPECT_NE(environment.find("FAKE_FRPC_LOG="), std::string::npos);
  EXPECT_EQ(environment.find("NOTIFY_SOCKET="), std::string::npos)
      << "the relay cannot speak for it";

  // A reload that is refused keeps the certificate and says so until one
  // succeeds.
  testing::TempDir other;
  MakeCertificate(other, "other");
  const std::string key = ReadFile(dir.File("key.pem"));
  testing::WriteFile(dir.File("key.pem"), ReadFile(other.File("key.pem")));
  struct Reload {
    std::function<void()> before;
    std::string status;  // a pattern
  } reloads[] = {
      {[] {}, "STATUS=TLS 证书重读失败,继续使用原证书: TLS key .*\n"},
      {[&] { testing::WriteFile(dir.File("key.pem"), key); }, status},
  };
  for (const Reload& r : reloads) {
    r.before();
    ASSERT_EQ(::kill(server->Pid(), SIGHUP), 0);
    std::optional<std::string> reloading = systemd.Next();
    ASSERT_TRUE(reloading) << ReadFile(log);
    EXPECT_TRUE(std::regex_match(*reloading, std::regex("RELOADING=1\nMONOTONIC_USEC=[0-9]+\n")))
        << *reloading;
    std::optional<std::string> back = systemd.Next();
    ASSERT_TRUE(back) << ReadFile(log);
    EXPECT_TRUE(std::regex_match(*back, std::regex("READY=1\n" + r.status))) << *back;
    EXPECT_EQ(http.Send(healthz).value().status, 200) << "still served";
  }

  // systemd's default stop signals the whole group: the relay's end is part
  // of the stop, not a crash to restart.
  ASSERT_EQ(::kill(frps, SIGTERM), 0);
  ASSERT_EQ(::kill(server->Pid(), SIGTERM), 0);
  EXPECT_EQ(systemd.Next(), "STOPPING=1\n");
  EXPECT_EQ(server->Wait().value_or(-1), 0) << ReadFile(log);
  EXPECT_EQ(ReadFile(log).find("中继 frps 已退出"), std::string::npos) << ReadFile(log);
  EXPECT_EQ(relay.Starts().size(), 1u);
}

}  // namespace
}  // namespace corvane::server
