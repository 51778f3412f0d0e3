/*
 * Runs the pieces around the frp visitor against real loopback sockets and child processes: the
 * RDP probe, the port waits, the tunnel's lifetime and clean-up, and the search for frpc. A
 * scripted RDP server plays the remote end, and a fake frpc plays the visitor, its behaviour
 * chosen by FAKE_FRPC_MODE. Ports come from binding port 0, and a socket that is bound but not
 * listening serves as a reserved, closed port. Several tests change process-wide state, such as
 * the environment, the working directory or a file beside the executable, and have to put it back
 * for the tests that follow.
 */
#include "console/services/visitor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/hex.hpp"
#include "base/pathutil.hpp"
#include "common/frpcgen/frpcgen.hpp"
#include "platform/net/tcp.hpp"
#include "platform/process/process.hpp"
#include "platform/session/env.hpp"
#include "support/lib/fake_programs.hpp"
#include "support/lib/fake_rdp_server.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeRdpServer;
using testing::RdpServerMode;

// The explicit size is needed because the request contains zero bytes; read as a C string it would
// end after its first byte.
const std::string kProbeBytes(reinterpret_cast<const char*>(kRdpProbe), sizeof kRdpProbe);

TEST(RdpProbe, IsTheX224ConnectionRequestWithNegotiation) {
  // The lengths inside agree with the total: 4 bytes of TPKT header, 1 length indicator and the 14
  // (0x0e) bytes it counts make 19 (0x13).
  EXPECT_EQ(kProbeBytes, std::string("\x03\x00\x00\x13\x0e\xe0\x00\x00\x00\x00\x00\x01\x00\x08\x00"
                                     "\x03\x00\x00\x00",
                                     19));
}

TEST(ProbeRDP, AnswersByTheFirstByte) {
  struct Case {
    const char* name;
    RdpServerMode mode;
    std::string answer;
    const char* error;  // nullptr: the probe succeeds
  };
  const Case cases[] = {
      {"rdp confirm", RdpServerMode::Answer, testing::kRdpConnectionConfirm, nullptr},
      // A refusal from an RDP server is still an RDP server.
      {"rdp negotiation failure", RdpServerMode::Answer,
       std::string("\x03\x00\x00\x13\x0e\xd0\x00\x00\x12\x34\x00\x03\x00\x08\x00\x05\x00\x00\x00",
                   19),
       nullptr},
      {"http", RdpServerMode::Answer, "HTTP/1.1 400 Bad Request\r\n\r\n",
       "响应不是 TPKT(首字节 48)"},
      {"upper-case hex", RdpServerMode::Answer, "\xab\x03", "响应不是 TPKT(首字节 AB)"},
      {"zero byte", RdpServerMode::Answer, std::string("\x00\x03", 2), "响应不是 TPKT(首字节 00)"},
      {"hang up", RdpServerMode::HangUp, "", "EOF"},
  };
  // Only the first byte decides when an answer arrives. On a hang-up the read itself fails, and
  // probeRDP passes that error on without reaching CheckProbeAnswer, hence "EOF".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the connection count and recorded reads belong to that case
    // alone.
    auto server = FakeRdpServer::Start(c.mode, c.answer);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    auto result = probeRDP((*server)->Port());
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().Text();
    } else {
      ASSERT_FALSE(result.has_value());
      // The message shows the byte in two hex digits: the "H" of "HTTP" is 0x48, so it ends in 48.
      EXPECT_EQ(result.error().Text(), c.error);
    }
    // The probe connects once and does not retry.
    EXPECT_EQ((*server)->Connections(), 1);
    if (c.mode != RdpServerMode::HangUp) {
      // The whole request arrived in the server's first read: one write.
      EXPECT_EQ((*server)->FirstReads(), std::vector<std::string>{kProbeBytes});
    }
  }
}

// The judgement alone, on what a first read may bring: the probe's network
// never hands it an empty answer (that is "EOF"), but the judgement takes one.
TEST(ProbeRDP, JudgesTheAnswerByItsFirstByte) {
  struct Case {
    std::string answer;
    const char* error;  // nullptr: the answer passes
  } cases[] = {
      {std::string("\x03", 1), nullptr},
      {testing::kRdpConnectionConfirm, nullptr},
      {"", "RDP 无响应"},
      {std::string("\x00\x03", 2), "响应不是 TPKT(首字节 00)"},
      {"\x02", "响应不是 TPKT(首字节 02)"},
      {"\x04\x03", "响应不是 TPKT(首字节 04)"},
      {"SSH-2.0-OpenSSH_9.2\r\n", "响应不是 TPKT(首字节 53)"},
      {"\xff", "响应不是 TPKT(首字节 FF)"},
  };
  for (const auto& c : cases) {
    // Answers may hold zero or unprintable bytes, so failure messages show them in hex.
    const std::string shown =
        Hex(reinterpret_cast<const unsigned char*>(c.answer.data()), c.answer.size());
    Status st = CheckProbeAnswer(c.answer);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << shown << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << shown;
      // Bytes from 0x80 up need the cast to unsigned char in CheckProbeAnswer: a negative char
      // would be widened and print as FFFFFFFF instead of FF.
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// Connecting and writing succeed at once on the loopback, so the time measured is the read waiting
// out the 4 s deadline, which is set after the connection is made.
TEST(ProbeRDP, SilentServerTimesOutAfterFourSeconds) {
  auto server = FakeRdpServer::Start(RdpServerMode::Silent);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto before = Clock::now();
  auto result = probeRDP((*server)->Port());
  auto took = Clock::now() - before;
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrorKind::Timeout)) << result.error().Text();
  // Allows 100 ms for timer inaccuracy. The upper bound equals the 2 s connect limit plus the 4 s
  // deadline.
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 6s);
}

TEST(ProbeRDP, NothingListeningIsTheConnectionError) {
  // A bound socket that does not listen refuses connections.
  auto bound = platform::TcpListener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(bound.has_value()) << bound.error().Text();
  auto before = Clock::now();
  auto result = probeRDP(bound->Port());
  ASSERT_FALSE(result.has_value());
  // rfind with position 0 is a prefix test. The rest of the message is left open.
  EXPECT_EQ(result.error().Text().rfind("dial tcp 127.0.0.1:" + std::to_string(bound->Port()), 0),
            0u)
      << result.error().Text();
  // The 2 s connect limit plus some slack, so this holds even where a refusal is slow to be
  // reported.
  EXPECT_LT(Clock::now() - before, 2500ms);
}

TEST(WaitPortReady, ReadyAtOnceOrFalseAfterTheLimit) {
  auto listener = platform::TcpListener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  const int port = listener->Port();

  auto before = Clock::now();
  // With no stop requested, false is returned only after the deadline has passed, so 700 ms is a
  // strict lower bound. An attempt begun just before the deadline may still run its 300 ms, which
  // is why the upper bound is loose.
  EXPECT_FALSE(waitPortReady(port, 700ms));
  auto took = Clock::now() - before;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 2s);

  ASSERT_TRUE(listener->Listen(16).has_value());
  before = Clock::now();
  EXPECT_TRUE(waitPortReady(port, 5s));
  EXPECT_LT(Clock::now() - before, 500ms) << "a listening port is ready on the first attempt";
}

TEST(WaitPortReady, BecomesReadyWhileWaitingAndStopsWhenAsked) {
  auto listener = platform::TcpListener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  const int port = listener->Port();
  {
    // The enclosing block joins this thread before `listener` is used or destroyed.
    std::jthread later([&] {
      std::this_thread::sleep_for(500ms);
      (void)listener->Listen(16);
    });
    // Listening starts at 500 ms, within the first second, when attempts are still only 10 ms
    // apart.
    EXPECT_TRUE(waitPortReady(port, 5s));
  }

  auto closed = platform::TcpListener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(closed.has_value()) << closed.error().Text();
  // Declared before the thread that uses it, so the thread is joined before the source is
  // destroyed.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto before = Clock::now();
  EXPECT_FALSE(waitPortReady(closed->Port(), 30s, stop.get_token()));
  // Far below the 30 s limit, so only the stop request can have ended the wait. The bound leaves
  // room for the 300 ms before the request and an attempt then under way.
  EXPECT_LT(Clock::now() - before, 1500ms);
}

// The visitor's own listener counts; another program's never does, whether
// the visitor says so in its log or has not bound yet.
TEST(WaitVisitorListening, OnlyItsOwnListenerCounts) {
  using Outcome = VisitorUp::Outcome;
  struct Case {
    const char* name;
    const char* mode;  // FAKE_FRPC_MODE
    bool portHeld;     // another listener holds the port first
    const char* log;   // what its log says already, or nullptr
    Outcome want;
    const char* detail;  // a part of the detail, or nullptr
  };
  const Outcome silentOnHeldPort =
#ifdef _WIN32
      Outcome::TimedOut;  // wine names no owner of a port: only the log can tell
#else
      // The listener belongs to the test's own process, so ListensOn answers false for the
      // visitor's pid without help from the log.
      Outcome::PortTaken;
#endif
  // The log cases use mode "run", in which the fake does not listen, so the outcome must come from
  // the log text. The port 1 in those lines is not compared with the real port. Text after "start
  // error: " is taken up to the first CR or LF, so the Windows line yields a detail without its
  // line ending.
  const Case cases[] = {
      {"listens", "visitor", false, nullptr, Outcome::Listening, nullptr},
      {"port held", "visitor", true, nullptr, Outcome::PortTaken, nullptr},
      {"port held, the visitor not yet bound", "run", true, nullptr, silentOnHeldPort, nullptr},
      {"never listens", "run", false, nullptr, Outcome::TimedOut, nullptr},
      {"ends", "exit:3:0", false, nullptr, Outcome::Exited, "退出码 3"},
      // frpc's own words, on Linux and on Windows.
      {"logs a port in use", "run", false,
       "[W] [visitor_manager.go:125] start error: listen tcp 127.0.0.1:1: bind: address already "
       "in use\n",
       Outcome::PortTaken, "listen tcp 127.0.0.1:1: bind: address already in use"},
      {"logs a port in use (Windows)", "run", false,
       "[W] start error: listen tcp 127.0.0.1:1: bind: Only one usage of each socket address "
       "(protocol/network address/port) is normally permitted.\r\n",
       Outcome::PortTaken, "normally permitted."},
      {"logs another failure", "run", false, "[W] start error: no such visitor type\n",
       Outcome::StartFailed, "no such visitor type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::EnvGuard env("FAKE_FRPC_MODE", c.mode);
    auto held = platform::TcpListener::Bind("127.0.0.1", 0);
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    const int port = held->Port();
    // Either this socket starts listening and holds the port, or it is exchanged for one on
    // another port. The new socket is bound while the old one still occupies `port`, so it cannot
    // be given the same number.
    if (c.portHeld) {
      ASSERT_TRUE(held->Listen(4).has_value());
    } else {
      *held = std::move(*platform::TcpListener::Bind("127.0.0.1", 0));  // frees `port`
    }
    frpcgen::Visitor v;
    v.name = "rdp-v-00000000";
    v.bindPort = port;
    // Forward slashes, because a TOML basic string takes a backslash as the start of an escape.
    v.logPath = pathutil::ToSlash(dir.File("visitor.log"));
    // Written before the visitor starts, so the first poll already finds it. The login line in
    // front shows that the message need not open the log.
    if (c.log) testing::WriteFile(dir.File("visitor.log"), std::string("[I] login ok\n") + c.log);
    const std::string config = dir.File("visitor.toml");
    testing::WriteFile(config, frpcgen::VisitorTOML(v));
    auto visitor = platform::Process::Start(testing::FakeFrpcPath(), {"-c", config});
    ASSERT_TRUE(visitor.has_value()) << visitor.error().Text();

    // Long enough to pass the first second, after which polls are 150 ms apart. The empty stop
    // token can never be triggered, so Stopped cannot be the outcome.
    VisitorUp up = waitVisitorListening(*visitor, port, dir.File("visitor.log"), 1500ms, {});
    EXPECT_EQ(up.outcome, c.want) << up.detail;
    if (c.detail) {
      EXPECT_EQ(up.detail.ends_with(c.detail), true) << up.detail;
    }
    (void)visitor->Kill();
    (void)visitor->Wait();
  }
}

TEST(Tunnel, DestructionStopsTheVisitorAndDeletesTheDirectory) {
  testing::TempDir dir;
  testing::EnvGuard env("FAKE_FRPC_MODE", "run");
  const std::string tunnelDir = dir.File("tunnel");
  fs::create_directories(tunnelDir);
  testing::WriteFile(pathutil::Join(tunnelDir, "visitor.toml"), "");
  // Kept outside the block because Adopt takes the process over and the tunnel is gone when the
  // pid is checked.
  int pid = 0;
  {
    Tunnel tunnel(tunnelDir);
    EXPECT_EQ(tunnel.Dir(), tunnelDir);
    auto visitor = platform::Process::Start(testing::FakeFrpcPath(), {});
    ASSERT_TRUE(visitor.has_value()) << visitor.error().Text();
    pid = visitor->Pid();
    tunnel.Adopt(std::move(*visitor));
    // Without this, a visitor that had ended by itself would satisfy the check after the block.
    ASSERT_TRUE(platform::ProcessExists(pid));
  }
  // The destructor must wait as well as kill: on POSIX a killed child keeps its pid until its
  // parent reaps it.
  EXPECT_FALSE(platform::ProcessExists(pid)) << "killed and reaped";
  EXPECT_FALSE(fs::exists(tunnelDir));

  // Before its visitor starts, a tunnel is its directory alone.
  fs::create_directories(tunnelDir);
  { Tunnel tunnel(tunnelDir); }
  EXPECT_FALSE(fs::exists(tunnelDir));
}

// A console killed mid-session leaves its tunnel's directory, with the relay
// secret in visitor.toml; the next console deletes it, and only it.
TEST(Tunnel, TheDirectoriesOfDeadConsolesAreRemovedAtTheNextStart) {
  testing::TempDir base;
  testing::EnvGuard env("FAKE_FRPC_MODE", "run");
  auto running = platform::Process::Start(testing::FakeFrpcPath(), {});
  ASSERT_TRUE(running.has_value()) << running.error().Text();
  // Killed and waited for below, so its pid stands for a console that has died.
  auto ended = platform::Process::Start(testing::FakeFrpcPath(), {"-v"});
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  (void)ended->Kill();
  (void)ended->Wait();
  // Makes a directory as a console would leave it. With no owner given the pid file is absent,
  // which differs from one with unusable content.
  auto tunnel = [&](const std::string& name, std::optional<std::string> owner) {
    std::string dir = base.File(name);
    fs::create_directories(dir);
    testing::WriteFile(pathutil::Join(dir, "visitor.toml"), "secretKey = \"sk\"\n");
    if (owner) testing::WriteFile(pathutil::Join(dir, kTunnelOwnerFile), *owner);
    return dir;
  };
  const std::string dead = tunnel("rdp-visitor-1", std::to_string(ended->Pid()));
  const std::string alive = tunnel("rdp-visitor-2", std::to_string(running->Pid()));
  const std::string mine = tunnel("rdp-visitor-3", std::to_string(platform::ProcessId()));
  const std::string unknown = tunnel("rdp-visitor-4", std::nullopt);
  // The number parser stops at "x" after reading 12. Since the whole text must be a number, the
  // directory is kept rather than judged by pid 12.
  const std::string garbage = tunnel("rdp-visitor-5", std::string("12x"));
  // Its owner is dead too, so only the prefix keeps this one from being deleted.
  const std::string other = tunnel("other-9", std::to_string(ended->Pid()));

  // Exactly one deletion is counted: `dead` alone has the prefix, a readable owner file and a pid
  // that no longer runs.
  EXPECT_EQ(RemoveStaleTunnels(base.File(""), "rdp-visitor-"), 1);
  EXPECT_FALSE(fs::exists(dead));
  for (const std::string& kept : {alive, mine, unknown, garbage, other}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  (void)running->Kill();
  (void)running->Wait();

  // A tunnel names its console as it is made.
  const std::string made = base.File("made");
  fs::create_directories(made);
  // Has to be alive while the owner file is read, since its destructor deletes the directory.
  Tunnel named(made);
  EXPECT_EQ(testing::ReadFile(pathutil::Join(made, kTunnelOwnerFile)),
            std::to_string(platform::ProcessId()));
}

// Changes PATH for one test and puts it back.
class PathGuard {
 public:
  explicit PathGuard(const std::string& value) : saved_(platform::GetEnv("PATH")) {
    platform::SetEnv("PATH", value);
  }
  ~PathGuard() {
    // An unset PATH is put back as unset, not as an empty string.
    if (saved_) {
      platform::SetEnv("PATH", *saved_);
    } else {
      platform::UnsetEnv("PATH");
    }
  }

 private:
  std::optional<std::string> saved_;
};

#ifdef _WIN32
const std::string kFrpcFile = "frpc.exe";
#else
const std::string kFrpcFile = "frpc";
#endif

// An executable-looking file named like the tunnel client in `dir`.
std::string PlaceFrpc(const std::string& dir) {
  std::string path = pathutil::Join(dir, kFrpcFile);
  testing::WriteFile(path, "#!/bin/sh\n");
  // Makes the file pass for a program in a PATH search. These tests only look it up and do not run
  // it.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(FindFrpc, SearchPathBesideTheConsoleAndNothing) {
  testing::TempDir dir;
  const std::string bin = dir.File("bin");
  fs::create_directories(bin);
  const std::string onPath = PlaceFrpc(bin);

  {
    // This directory is never created, so the entry leads nowhere.
    PathGuard path(dir.File("empty"));
    EXPECT_EQ(findFrpc(), "");
  }
  {
    // The missing directory comes first, so the search has to go on past it to `bin`.
    PathGuard path(dir.File("empty") + (pathutil::kNative == pathutil::Style::Windows ? ";" : ":") +
                   bin);
    EXPECT_EQ(findFrpc(), onPath);
  }
  {
    // Found only through a relative entry: does not count.
    fs::path cwd = fs::current_path();
    // From here the relative entry "bin" does lead to the file placed above, so an empty result
    // means the match was refused, not missed. The check that follows does not abort the test, so
    // the working directory is restored even if it fails.
    fs::current_path(dir.Path());
    PathGuard path("bin");
    EXPECT_EQ(findFrpc(), "");
    fs::current_path(cwd);
  }
  {
    // Beside the console wins over the search path.
    auto exe = platform::ExecutablePath();
    ASSERT_TRUE(exe.has_value());
    std::string beside = pathutil::Join(pathutil::Dir(*exe), kFrpcFile);
    // Stops before a file already there could be overwritten and then deleted.
    ASSERT_FALSE(fs::exists(beside)) << "left over from an earlier run: " << beside;
    // An empty file without execute permission is enough, since findFrpc only asks whether the one
    // beside the console exists.
    testing::WriteFile(beside, "");
    PathGuard path(bin);
    // The result is stored and the file removed before the comparison, so a failure leaves nothing
    // behind that would make the next run find frpc where it expects none.
    std::string found = findFrpc();
    std::error_code ec;
    fs::remove(beside, ec);
    EXPECT_EQ(found, beside);
  }
}

}  // namespace
}  // namespace corvane::console
