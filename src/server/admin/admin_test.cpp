// The administrator's commands on a real SQLite database: what they print,
// what they change, what they refuse, and the audit trail they leave. (The
// store's operations under them run on both engines in server_store_test.)

#include "server/admin/admin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/json/json.hpp"
#include "platform/session/env.hpp"
#include "server/accounts/password.hpp"
#include "server/relay/relay_plugin.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The operator's clock and the listings are both given this instant, so the tests can spell out
// expected times as literals.
constexpr std::int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z
constexpr const char* kOperator = "root (sudo: carol)";

// What a command printed, or its error.
struct Outcome {
  bool ok = false;
  std::string text;
};

// GoogleTest builds a new fixture for each test, so each one opens its store inside its own
// TempDir. User, Machine and Machines each run one command against that store and reduce it to an
// Outcome.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = OpenSqliteStore(dir.File("server.db")).value();
    // Low cost parameters keep the hashing behind add and passwd quick.
    passwords = PasswordHasher::Create({.opsLimit = 1, .memLimit = 8192}).value();
  }

  // On failure, anything the command had already written to out is dropped and only the error text
  // is kept.
  Outcome Finish(const Status& st, const std::ostringstream& out) {
    return st ? Outcome{true, out.str()} : Outcome{false, st.error().Text()};
  }
  // The password source ignores its argument and returns the given password, so no terminal is
  // involved. The default is long enough to be accepted, for tests that do not care about it.
  Outcome User(std::vector<std::string> args, const std::string& password = "long-password") {
    std::ostringstream out;
    auto source = [&](const std::string&) -> Result<std::string> { return password; };
    return Finish(UserCommand(*store, *passwords, source, op, args, out), out);
  }
  Outcome Machine(std::vector<std::string> args) {
    std::ostringstream out;
    return Finish(MachineCommand(*store, op, args, out), out);
  }
  Outcome Machines(const std::string& user) {
    std::ostringstream out;
    return Finish(ListMachines(*store, user, kNow, out), out);
  }
  // Keeps the order ListAudit returns; the expectations below spell it newest first.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    const std::vector<AuditRow> rows = store->ListAudit().value();
    for (const AuditRow& r : rows) out.push_back(r.entry.action);
    return out;
  }

  // Goes straight to the store instead of through UserCommand, so setup leaves no audit entry and
  // a test can compare the whole trail. "h" stands where a password hash would be; nothing here
  // signs in.
  std::int64_t AddUser(const std::string& name) { return store->AddUser(name, "h", 1).value(); }
  // Derives the distinguishing values from the tag: "a" gives pc-a, key-a, proxy-a, secret-a and
  // relay-a, so a test can find the machine or its secret again by a literal.
  MachineRow AddMachine(std::int64_t user, const std::string& tag) {
    return store
        ->AddMachine({user, "pc-" + tag, "Windows 11", "0.6.0", "key-" + tag, "proxy-" + tag,
                      "secret-" + tag, "relay-" + tag, 1})
        .value();
  }
  // Reports agent 0.7.0 where AddMachine stored 0.6.0, so a listing shows by the version whether a
  // beat arrived. A failed ASSERT here leaves only this helper, not the calling test.
  void Beat(const std::string& tag, std::int64_t at, std::optional<bool> rdp) {
    ASSERT_TRUE(store->RecordHeartbeat("key-" + tag, at, "0.7.0", rdp).value());
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file.
  testing::TempDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<PasswordHasher> passwords;
  Operator op{kOperator, [] { return kNow; }};
};

TEST_F(AdminTest, MachinesAreListedForEveryAccountOrOne) {
  const std::int64_t alice = AddUser("alice");
  const std::int64_t bob = AddUser("bob\x1b[2J");
  const MachineRow a = AddMachine(alice, "a"), b = AddMachine(alice, "b");
  const MachineRow c = AddMachine(bob, "c\x07"), d = AddMachine(bob, "d");
  Beat("a", kNow - kOnlineWindowMillis, true);  // the window's last moment
  Beat("b", kNow - kOnlineWindowMillis - 1, false);
  Beat("c\x07", kNow, std::nullopt);
  // The empty name argument leaves the name alone; the listing below still expects pc-d.
  ASSERT_TRUE(store->PatchMachine(bob, d.id, {}, "revoked").value());

  const std::string header = "id\towner\tname\tonline\tlast_seen\tagent\trdp\tstatus\n";
  auto line = [](const MachineRow& m, const std::string& rest) {
    return std::to_string(m.id) + "\t" + rest + "\n";
  };
  // The beat of a lies 90 seconds before 22:13:20, at 22:11:50, and still counts as online. The
  // beat of b is one millisecond older: it is offline, and prints as 22:11:49 because the fraction
  // is cut off, not rounded.
  const std::string aliceLines =
      line(a, "alice\tpc-a\t在线\t2023-11-14T22:11:50Z\t0.7.0\t可用\t启用") +
      line(b, "alice\tpc-b\t离线\t2023-11-14T22:11:49Z\t0.7.0\t不可用\t启用");
  // Control bytes must come out as visible text, ESC as \x1b and BEL as \x07. Machine c beat
  // without saying anything about rdp, hence its dash; d never beat, so last_seen is a dash too
  // and the agent is still 0.6.0.
  const std::string bobLines =
      line(c, "bob\\x1b[2J\tpc-c\\x07\t在线\t2023-11-14T22:13:20Z\t0.7.0\t-\t启用") +
      line(d, "bob\\x1b[2J\tpc-d\t离线\t-\t0.6.0\t-\t停用");
  struct Case {
    std::string user;
    Outcome want;
  };
  // An empty user means every account. The filter takes the raw name, not its escaped form, and an
  // unknown name is an error rather than an empty table.
  const Case cases[] = {
      {"", {true, header + aliceLines + bobLines}},
      {"alice", {true, header + aliceLines}},
      {"bob\x1b[2J", {true, header + bobLines}},
      {"carol", {false, "用户 carol 不存在"}},
  };
  for (const Case& c : cases) {
    Outcome got = Machines(c.user);
    EXPECT_EQ(got.ok, c.want.ok) << c.user;
    EXPECT_EQ(got.text, c.want.text) << c.user;
  }
  EXPECT_THAT(Machines("").text, Not(HasSubstr("secret-"))) << "never a machine's secret";
}

// Each verb on another account's machine, as its owner's console would;
// the relay's guard sees the change at its next question.
TEST_F(AdminTest, MachineVerbsActOnAnyAccountsMachine) {
  const MachineRow m = AddMachine(AddUser("alice"), "a");
  const std::string id = std::to_string(m.id);
  // The proxy name and relay token match what AddMachine stores for "a", so only the machine's
  // state and the secret can change the verdict. NewUserConn is allowed with an empty secret;
  // NewProxy is judged by it.
  auto relay = [&](const std::string& op, const std::string& secret) {
    std::string content = R"({"proxy_name":"proxy-a","proxy_type":"stcp","sk":")" + secret +
                          R"(","metas":{"corvane":"relay-a"}})";
    return JudgeRelayOperation(*store, op, json::Parse(content).value());
  };
  // Reads the store afresh on each call, so every check sees what the last command left behind.
  auto row = [&] { return store->MachineByProxyName("proxy-a").value(); };
  ASSERT_TRUE(relay("NewUserConn", "").allow);

  EXPECT_EQ(Machine({"disable", id}).text, "机器 " + id + " 已停用,中继不再接受其连接\n");
  EXPECT_EQ(row()->status, "revoked");
  EXPECT_EQ(relay("NewUserConn", "").reason, "unknown or disabled machine");
  EXPECT_EQ(relay("NewProxy", "secret-a").reason, "unknown or disabled machine");

  EXPECT_EQ(Machine({"enable", id}).text, "机器 " + id + " 已启用\n");
  EXPECT_EQ(row()->status, "active");
  EXPECT_TRUE(relay("NewProxy", "secret-a").allow);

  // The first rotation must reach version 2 and the second 3. The old secret has to be refused at
  // once, and the output must not show the new one.
  Outcome rotated = Machine({"rotate-key", id});
  EXPECT_EQ(rotated.text,
            "机器 " + id + " 的密钥已更换(配置版本 2),其代理在下次心跳时取得新配置\n");
  const std::string secret = row()->secretKey;
  EXPECT_EQ(row()->configVersion, 2);
  EXPECT_NE(secret, "secret-a");
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_THAT(rotated.text, Not(HasSubstr(secret)));
  EXPECT_EQ(relay("NewProxy", "secret-a").reason, "outdated secret");
  EXPECT_TRUE(relay("NewProxy", secret).allow);
  EXPECT_EQ(Machine({"rotate-key", id}).ok, true);
  EXPECT_EQ(row()->configVersion, 3);
  EXPECT_NE(row()->secretKey, secret);

  EXPECT_EQ(Machine({"delete", id}).text, "机器 " + id + " 已删除\n");
  EXPECT_EQ(row(), std::nullopt);

  // The reverse of the order the commands ran in.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"machine delete " + id, "machine rotate-key " + id,
                                                 "machine rotate-key " + id, "machine enable " + id,
                                                 "machine disable " + id}));
}

// A command that changes nothing records nothing.
TEST_F(AdminTest, RefusedMachineCommandsChangeAndRecordNothing) {
  const MachineRow m = AddMachine(AddUser("alice"), "a");
  // One past the only machine's id: well formed, but no machine has it.
  const std::string gone = std::to_string(m.id + 1);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string usage =
      "用法: server machine disable|enable|delete|rotate-key [-data DIR] [-db URI] NUMBER";
  // Three kinds of refusal: a valid number without a machine, a text that is not a plain positive
  // int64 (a sign, a trailing letter, twenty digits, nothing at all), and a wrong verb or argument
  // count. The unknown verb comes with a real id, so only the verb can be at fault.
  const Case cases[] = {
      {{"disable", gone}, "机器 " + gone + " 不存在"},
      {{"enable", gone}, "机器 " + gone + " 不存在"},
      {{"delete", gone}, "机器 " + gone + " 不存在"},
      {{"rotate-key", gone}, "机器 " + gone + " 不存在"},
      {{"disable", "abc"}, "机器编号 abc 无效(应为正整数)"},
      {{"disable", "0"}, "机器编号 0 无效(应为正整数)"},
      {{"disable", "-1"}, "机器编号 -1 无效(应为正整数)"},
      {{"disable", "+1"}, "机器编号 +1 无效(应为正整数)"},
      {{"disable", "1x"}, "机器编号 1x 无效(应为正整数)"},
      {{"disable", "99999999999999999999"}, "机器编号 99999999999999999999 无效(应为正整数)"},
      {{"disable", ""}, "机器编号  无效(应为正整数)"},
      {{"disable", "\x1b[2J"}, "机器编号 \\x1b[2J 无效(应为正整数)"},
      {{"frobnicate", std::to_string(m.id)}, usage},
      {{"disable"}, usage},
      {{"disable", "1", "2"}, usage},
  };
  for (const Case& c : cases) {
    Outcome got = Machine(c.args);
    EXPECT_FALSE(got.ok) << c.error;
    EXPECT_EQ(got.text, c.error);
  }
  // Compares the whole row, so a change to any compared field would show.
  EXPECT_EQ(store->MachineByProxyName("proxy-a").value(), m);
  EXPECT_EQ(Actions(), std::vector<std::string>{});
}

TEST_F(AdminTest, AccountChangesAreAuditedFailuresAreNot) {
  struct Step {
    std::vector<std::string> args;
    std::string password;
    bool ok;
  };
  // The steps share one database and depend on their order: the second add of alice fails because
  // the first worked, and the second delete because she is gone by then.
  const Step steps[] = {
      {{"add", "alice"}, "alice-password", true},
      {{"add", "alice"}, "alice-password", false},
      {{"add", "bob"}, "short", false},
      {{"passwd", "alice"}, "new-password", true},
      {{"passwd", "nobody"}, "new-password", false},
      {{"disable", "alice"}, "", true},
      {{"enable", "nobody"}, "", false},
      {{"enable", "alice"}, "", true},
      {{"list"}, "", true},
      {{"delete", "alice"}, "", true},
      {{"delete", "alice"}, "", false},
  };
  for (const Step& s : steps) {
    Outcome got = User(s.args, s.password);
    EXPECT_EQ(got.ok, s.ok) << s.args[0] << ": " << got.text;
    // Both long passwords contain the word "password", so this one check catches either of them
    // being echoed, in output or in an error.
    EXPECT_THAT(got.text, Not(HasSubstr("password")));
  }
  // Six steps succeed but only five are recorded: list changes nothing, so it leaves no entry.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"user delete alice", "user enable alice",
                                                 "user disable alice", "user passwd alice",
                                                 "user add alice"}));

  std::ostringstream out;
  ASSERT_TRUE(ListAudit(*store, out));
  const std::vector<AuditRow> rows = store->ListAudit().value();
  ASSERT_EQ(rows.size(), 5u);
  std::string want = "id\ttime\toperator\taction\n";
  // Only the ids and actions come from the rows; the time and the operator are fixed by op and
  // must be the same on each line.
  for (const AuditRow& r : rows) {
    want += std::to_string(r.id) + "\t2023-11-14T22:13:20Z\t" + kOperator + "\t" + r.entry.action +
            "\n";
  }
  EXPECT_EQ(out.str(), want);
}

TEST_F(AdminTest, AuditListingShowsNamesAsTextOnly) {
  // Both names an audit line carries, the operator's and the account's, hold escape sequences
  // here, since either could otherwise reach the terminal raw.
  op.name = "eve\x1b]0;owned\x07";
  ASSERT_TRUE(User({"add", "mallory\x1b[2J"}).ok);
  std::ostringstream out;
  ASSERT_TRUE(ListAudit(*store, out));
  EXPECT_THAT(out.str(), Not(HasSubstr("\x1b")));
  EXPECT_THAT(out.str(), HasSubstr("\teve\\x1b]0;owned\\x07\tuser add mallory\\x1b[2J\n"));
}

TEST(Operator, NamesTheAccountAndWhoRanSudo) {
  // The test changes the environment of the whole process, so the earlier value is put back at the
  // end. The checks are EXPECT, not ASSERT, so that a failure still reaches that restore.
  const std::optional<std::string> saved = platform::GetEnv("SUDO_USER");
  platform::UnsetEnv("SUDO_USER");
  const std::string plain = ThisOperator().name;
  EXPECT_FALSE(plain.empty());
  EXPECT_THAT(plain, Not(HasSubstr("sudo")));
  platform::SetEnv("SUDO_USER", "alice");
  Operator op = ThisOperator();
  EXPECT_EQ(op.name, plain + " (sudo: alice)");
  const std::int64_t first = op.now();
  // kNow lies in 2023, so a real clock in Unix milliseconds is past it; one in seconds would fail
  // here.
  EXPECT_GT(first, kNow);
  EXPECT_GE(op.now(), first);
  if (saved) {
    platform::SetEnv("SUDO_USER", *saved);
  } else {
    platform::UnsetEnv("SUDO_USER");
  }
}

}  // namespace
}  // namespace corvane::server
