#pragma once
// The server program as the tests run it: its command line with a password
// on standard input, and `server run` until the test ends.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/apiclient/apiclient.hpp"
#include "common/keys/keys.hpp"
#include "platform/process/process.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::server::servertest {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ReadFile;

struct Ran {
  std::int64_t code = -1;
  std::string output;
};

// The server's command line with `input` on its standard input.
inline Ran Command(const testing::TempDir& dir, const std::string& input, const std::string& args) {
  const std::string out = dir.File("command.out");
  testing::WriteFile(dir.File("command.in"), input);
  Result<platform::Process> p = platform::Process::Start(
      "/bin/sh", {"-c", std::string("exec \"$0\" ") + args + " <\"$1\" >\"$2\" 2>&1", SERVER_PATH,
                  dir.File("command.in"), out});
  if (!p) return {};
  Ran r;
  r.code = p->Wait().value_or(-1);
  r.output = ReadFile(out);
  return r;
}

// A certificate for 127.0.0.1 named `cn`, signed by the test's authority
// (made on the first call), into cert.pem and key.pem of the folder.
inline void MakeCertificate(const testing::TempDir& dir, const std::string& cn) {
  const std::string script =
      "set -e; cd \"$0\"; "
      "[ -f ca.pem ] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 2 -subj '/CN=Test Authority' -keyout ca.key -out ca.pem "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign; "
      "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' >leaf.ext; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj \"/CN=$1\" "
      "-keyout new.key -out leaf.csr; "
      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile leaf.ext -out new.pem; mv new.key key.pem; mv new.pem cert.pem";
  Result<platform::Process> p = platform::Process::Start("/bin/sh", {"-c", script, dir.Str(), cn},
                                                         {.outputPath = dir.File("openssl.log")});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(p->Wait().value_or(-1), 0) << ReadFile(dir.File("openssl.log"));
}

// `server run` on the data directory with a free port, until stopped.
class RunningServer {
 public:
  // `relay` are the relay's settings: by default an external relay on 7000.
  RunningServer(const testing::TempDir& dir, const std::string& data, int port = 0,
                std::vector<std::string> relay = {"-relay-port", "7000", "-relay", "external"})
      : log_(dir.File("run.log")) {
    testing::WriteFile(log_, "");
    std::vector<std::string> args = {
        "run",         "-data",    data, "-listen", "127.0.0.1:" + std::to_string(port),
        "-relay-addr", "127.0.0.1"};
    args.insert(args.end(), relay.begin(), relay.end());
    Result<platform::Process> p = platform::Process::Start(SERVER_PATH, args, {.outputPath = log_});
    if (!p) return;
    proc_ = std::move(*p);
    const std::regex listening("listening on (https?://127\\.0\\.0\\.1:([0-9]+))");
    Eventually(
        [&] {
          std::smatch m;
          const std::string text = ReadFile(log_);
          if (!std::regex_search(text, m, listening)) return false;
          url_ = m[1];
          port_ = std::stoi(m[2]);
          return true;
        },
        10s);
  }
  ~RunningServer() {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }
  const std::string& Url() const { return url_; }
  int Port() const { return port_; }
  std::string Log() const { return ReadFile(log_); }
  int Pid() const { return proc_ ? proc_->Pid() : 0; }
  Result<std::int64_t> Wait() { return proc_->Wait(); }
  void Kill() {
    (void)proc_->Kill();
    (void)proc_->Wait();
    proc_.reset();
  }

 private:
  std::string log_;
  std::optional<platform::Process> proc_;
  std::string url_;
  int port_ = 0;
};

inline apiclient::Client SignIn(const std::string& url, const std::string& user,
                                const std::string& password) {
  apiclient::Client c = apiclient::New(url);
  Result<types::LoginResponse> r = c.Login(user, password);
  EXPECT_TRUE(r) << r.error().Text();
  if (r) c.Token = r->token;
  return c;
}

// What a worker of a Load was told had happened.
struct Acked {
  std::int64_t machineId = 0;
  std::string machineKey;
  std::string ticket;     // empty when no ticket was issued
  bool redeemed = false;  // its redeem was answered with a session
};

// Agents and consoles at work through `url` from four threads until stopped:
// each binds a new machine, beats once, has a ticket issued and redeems it,
// and keeps what was acknowledged. A failed call (a server killed in the
// middle) is simply tried again with a new machine.
class Load {
 public:
  Load(const apiclient::Client& signedIn, const std::string& url) {
    for (int w = 0; w < 4; ++w) {
      workers_.emplace_back([this, signedIn, url](std::stop_token stop) {
        apiclient::Client console = signedIn;
        console.BaseURL = url;
        while (!stop.stop_requested()) Once(console, url);
      });
    }
  }
  // Stops and joins the workers.
  void Stop() { workers_.clear(); }
  int Binds() const { return binds_; }
  std::vector<Acked> All() const {
    std::lock_guard lock(mu_);
    return acked_;
  }

 private:
  void Once(const apiclient::Client& console, const std::string& url) {
    apiclient::Client c = console;
    c.MachineKey = keys::NewMachineKey();
    Result<types::BindResponse> bound = c.Bind("pc", "os", "0.6.0");
    if (!bound) return;
    ++binds_;
    apiclient::Client agent = apiclient::New(url);
    agent.MachineKey = c.MachineKey;
    (void)agent.HeartbeatFull(bound->configVersion, "0.6.0", true);
    Acked one{bound->machineId, c.MachineKey, "", false};
    apiclient::Client user = console;
    if (Result<types::TicketResponse> t = user.CreateTicket(one.machineId); t) {
      one.ticket = t->code;
      one.redeemed = user.RedeemTicket(one.ticket).has_value();
    }
    std::lock_guard lock(mu_);
    acked_.push_back(one);
  }

  mutable std::mutex mu_;
  std::vector<Acked> acked_;
  std::atomic<int> binds_ = 0;
  std::vector<std::jthread> workers_;  // last: stopped and joined first
};

}  // namespace corvane::server::servertest
