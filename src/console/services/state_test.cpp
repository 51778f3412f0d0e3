/*
 * Checks how State keeps the server address and session in memory and in its JSON file. The
 * fixture places the file and the sealing keys in a temporary directory. Most tests change one
 * State, then load a second from the same path and hold both to the same expected values, so a
 * change that misses either side shows up. Raw file text is read where a reload would hide the
 * difference: member order, escaping, omitted members and tokens in clear.
 */
#include "console/services/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "common/json/record.hpp"
#include "platform/session/env.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

using testing::EnvGuard;

// Members are initialised in declaration order, so `dir` has to stay first: `keys` and `path` are
// built from it. On destruction it also goes last.
struct StateTest : ::testing::Test {
  testing::TempDir dir;
  EnvGuard keys{"CORVANE_KEY_DIR", dir.File("keys")};
  std::string path = dir.File("console.json");
};

struct Expect {
  Expect(std::string server = "", std::string token = "", std::string refreshToken = "",
         std::string username = "")
      : server(std::move(server)),
        token(std::move(token)),
        refreshToken(std::move(refreshToken)),
        username(std::move(username)) {}
  std::string server, token, refreshToken, username;
};

// Compares both views of a State. Tokens come only from snapshot() and the user name only from
// session(). LoggedIn must follow the access token alone, so "t" without a refresh token still
// counts as signed in.
void ExpectState(State& st, const Expect& want) {
  State::Snapshot snap = st.snapshot();
  EXPECT_EQ(snap.server, want.server);
  EXPECT_EQ(snap.token, want.token);
  EXPECT_EQ(snap.refreshToken, want.refreshToken);
  SessionInfo info = st.session();
  EXPECT_EQ(info.Server, want.server);
  EXPECT_EQ(info.Username, want.username);
  EXPECT_EQ(info.LoggedIn, !want.token.empty());
}

// Keeps the piece after the last line feed, even an empty one: "{\n}" gives two lines and "{\n}\n"
// three. A line count therefore also tells whether the text ends in a line feed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    // On the last line `nl` is npos, and the huge count that results is cut to the end of the text
    // by substr.
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

// The text of a `  "key": "value",` line's value, or nothing when the line
// does not have that form.
std::optional<std::string> MemberValue(const std::string& line, const std::string& key,
                                       bool comma) {
  std::string head = "  \"" + key + "\": \"";
  std::string tail = comma ? "\"," : "\"";
  // The length test comes first so the subtractions cannot wrap and one quote cannot serve as both
  // opening and closing. For "token" without a comma the head is 12 characters, so a line of 12 is
  // rejected.
  if (line.size() < head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  return line.substr(head.size(), line.size() - head.size() - tail.size());
}

// One bad member or a syntax error discards the whole file, including members that were well
// formed: the numeric server case also loses its valid tokens and user name. Null or absent
// members are not errors.
TEST_F(StateTest, LoadingNeverFailsAndUsesNothingOfAnInvalidFile) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    Expect want;
  } cases[] = {
      {"no file", std::nullopt, {}},
      {"server only", R"({"server":"http://srv:8080"})", {"http://srv:8080"}},
      {"not JSON", R"({"server":"http://srv", "token": )", {}},
      {"trailing garbage", R"({"server":"http://srv"} x)", {}},
      {"numeric server", R"({"server":5,"token":"t","refreshToken":"r","username":"u"})", {}},
      {"wrong-typed user name", R"({"server":"http://srv","username":true})", {}},
      {"not an object", R"(["http://srv"])", {}},
      {"empty file", "", {}},
      {"plain tokens, any letter case, unknown members",
       R"({"SERVER":"http://srv","Token":"plain-access","refreshtoken":"plain-refresh",)"
       R"("userName":"bob","extra":[1,2]})",
       {"http://srv", "plain-access", "plain-refresh", "bob"}},
      {"null members leave fields empty",
       R"({"server":null,"token":"t","username":null})",
       {"", "t", "", ""}},
      {"escapes", R"({"server":"http://a?x=1\u0026y=\u003c2\u003e"})", {"http://a?x=1&y=<2>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case with no content would read the file of the case before it.
    std::filesystem::remove(path);
    if (c.content) testing::WriteFile(path, *c.content);
    std::shared_ptr<State> st = State::loadState(path);
    ASSERT_TRUE(st);
    ExpectState(*st, c.want);
  }

  // A directory in the file's place reads as no file.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  ExpectState(*State::loadState(path), {});
}

TEST_F(StateTest, FileHoldsMembersInOrderWithSealedTokensAndReadsBack) {
  const std::string server = "http://srv:8080/?a=1&b=<2>";
  // Both tokens contain IN-CLEAR, so one search of the decoded bytes serves for either.
  const std::string token = "access-token-IN-CLEAR-1";
  const std::string refresh = "refresh-token-IN-CLEAR-2";
  std::shared_ptr<State> st = State::loadState(path);
  st->setSession(server, token, refresh, "alice");

  std::string text = testing::ReadFile(path);
  std::vector<std::string> lines = Lines(text);
  // Two braces and four members. This must be an assertion, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], R"(  "server": "http://srv:8080/?a=1\u0026b=\u003c2\u003e",)");
  std::optional<std::string> sealedToken = MemberValue(lines[2], "token", true);
  std::optional<std::string> sealedRefresh = MemberValue(lines[3], "refreshToken", true);
  ASSERT_TRUE(sealedToken) << lines[2];
  ASSERT_TRUE(sealedRefresh) << lines[3];
  EXPECT_EQ(lines[4], R"(  "username": "alice")");
  EXPECT_EQ(lines[5], "}");  // and no line feed after it

  // Credentials are stored as base64 of sealed bytes, never in clear.
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find(refresh), std::string::npos);
  for (const std::string* v : {&*sealedToken, &*sealedRefresh}) {
    std::optional<std::string> bytes = base64::Decode(*v);
    ASSERT_TRUE(bytes) << *v;
    // Searching the file text alone would pass for tokens that were merely base64-encoded;
    // searching the decoded bytes would not.
    EXPECT_EQ(bytes->find("IN-CLEAR"), std::string::npos);
  }

  ExpectState(*State::loadState(path), {server, token, refresh, "alice"});

#ifndef _WIN32
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(StateTest, MutatorsChangeOnlyTheirFieldsInMemoryAndFile) {
  std::shared_ptr<State> st = State::loadState(path);
  // The second State is loaded while the first is still alive, so every mutator must have saved by
  // the time it returns.
  auto check = [&](const Expect& want) {
    ExpectState(*st, want);
    ExpectState(*State::loadState(path), want);
  };

  st->setServer("http://one");
  check({"http://one"});
  st->setSession("http://two", "t1", "r1", "alice");
  check({"http://two", "t1", "r1", "alice"});
  // Port 80 is the default for http and the slash adds nothing, so scheme, host and port are
  // unchanged. The stored text still takes the new spelling.
  st->setServer("http://two:80/");  // the same server keeps the session
  check({"http://two:80/", "t1", "r1", "alice"});
  st->updateTokens("t2", "r2");
  check({"http://two:80/", "t2", "r2", "alice"});
  // Tokens go only to the server that issued them: another scheme, host or
  // port signs out.
  for (const char* other : {"https://two", "http://two:8080", "http://three"}) {
    // Signs in again each round, because the setServer of the round before dropped the session.
    st->setSession("http://two", "t1", "r1", "alice");
    st->setServer(other);
    check({other});
  }

  st->setSession("http://three", "t1", "r1", "alice");
  st->clear();
  check({"http://three"});
  // Empty tokens and user name are left out of the file, while the server is written even when
  // empty, as the next check shows.
  EXPECT_EQ(testing::ReadFile(path), "{\n  \"server\": \"http://three\"\n}");

  st->setServer("");
  EXPECT_EQ(testing::ReadFile(path), "{\n  \"server\": \"\"\n}");
}

TEST_F(StateTest, PlainTokensOfAnOlderFileAreUsedAndSealedOnTheNextSave) {
  testing::WriteFile(path, R"({"server":"http://srv","token":"old-plain","refreshToken":)"
                           R"("b2xkLXJlZnJlc2g=","username":"bob"})");
  std::shared_ptr<State> st = State::loadState(path);
  // Base64 text that does not unseal is a plain token too, taken unchanged.
  ExpectState(*st, {"http://srv", "old-plain", "b2xkLXJlZnJlc2g=", "bob"});

  st->setServer("http://srv/");  // the same server: a save that keeps the session
  std::string text = testing::ReadFile(path);
  EXPECT_EQ(text.find("old-plain"), std::string::npos);
  EXPECT_EQ(text.find("b2xkLXJlZnJlc2g="), std::string::npos);
  ExpectState(*State::loadState(path), {"http://srv/", "old-plain", "b2xkLXJlZnJlc2g=", "bob"});
}

TEST_F(StateTest, MissingDirectoriesAreCreatedAndAFailedSaveIsSilent) {
  std::string nested = dir.File("a/b/console.json");
  std::shared_ptr<State> st = State::loadState(nested);
  st->setSession("http://srv", "t", "r", "u");
  ExpectState(*State::loadState(nested), {"http://srv", "t", "r", "u"});

  // A regular file where the directory should be: memory changes, nothing breaks.
  testing::WriteFile(dir.File("blocker"), "x");
  std::shared_ptr<State> blocked = State::loadState(dir.File("blocker/console.json"));
  blocked->setSession("http://srv", "t", "r", "u");
  ExpectState(*blocked, {"http://srv", "t", "r", "u"});
  EXPECT_EQ(testing::ReadFile(dir.File("blocker")), "x");
}

TEST_F(StateTest, DefaultLocationIsConsoleJsonInTheUserConfigurationDirectory) {
#ifdef _WIN32
  EnvGuard config("AppData", dir.File("appdata"));
#else
  // Keeps the save below out of the user's real configuration directory.
  EnvGuard config("XDG_CONFIG_HOME", dir.File("appdata"));
#endif
  std::string want = (dir.Path() / "appdata" / "corvane" / "console.json").string();
  // Compared as paths, so a different separator on Windows does not count as a difference.
  EXPECT_EQ(std::filesystem::path(statePath()), std::filesystem::path(want));
  State::loadState()->setServer("http://srv");
  ExpectState(*State::loadState(want), {"http://srv"});
}

TEST_F(StateTest, ConcurrentRenewalAndSignOutLeaveTheFileMatchingMemory) {
  std::shared_ptr<State> st = State::loadState(path);
  st->setSession("http://srv", "t0", "r0", "alice");
  constexpr int kRounds = 40;
  {
    // Leaving the enclosing block joins both threads, so the checks after it see the final state.
    std::jthread saver([&] {
      for (int i = 1; i <= kRounds; ++i) {
        // Both tokens carry the round's number, so a pair from two different rounds can be
        // recognised.
        st->updateTokens("t" + std::to_string(i), "r" + std::to_string(i));
      }
    });
    std::jthread page([&] {
      for (int i = 0; i < kRounds; ++i) st->clear();
    });
  }
  State::Snapshot last = st->snapshot();
  SessionInfo info = st->session();
  // clear drops the user name for good; the tokens are whichever came last.
  EXPECT_EQ(info.Username, "");
  EXPECT_TRUE(last.token.empty() || last.token.starts_with("t")) << last.token;
  EXPECT_EQ(last.token.empty(), last.refreshToken.empty());
  if (!last.token.empty()) {
    // Dropping the first letter leaves the round: "t17" and "r17" both give "17".
    EXPECT_EQ(last.token.substr(1), last.refreshToken.substr(1));
  }
  // Fails if saves reach the file in another order than the changes reached memory.
  ExpectState(*State::loadState(path), {last.server, last.token, last.refreshToken, ""});
}

TEST_F(StateTest, SessionInfoEncodesItsThreeMembersInOrder) {
  Result<std::string> text = json::Encode(SessionInfo{"http://a&b", "bob", true});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"server":"http://a\u0026b","username":"bob","loggedIn":true})");
  SessionInfo back;
  ASSERT_TRUE(json::Decode(*text, back));
  EXPECT_EQ(back.Server, "http://a&b");
  EXPECT_EQ(back.Username, "bob");
  EXPECT_TRUE(back.LoggedIn);
}

#ifndef _WIN32
TEST_F(StateTest, TokensThatCannotBeSealedAreLeftOutOfTheFile) {
  testing::WriteFile(dir.File("not-a-dir"), "x");
  // Overrides the fixture's key directory with one below a regular file, where no directory can be
  // created.
  EnvGuard broken("CORVANE_KEY_DIR", dir.File("not-a-dir/keys"));
  std::shared_ptr<State> st = State::loadState(path);
  st->setSession("http://srv", "secret-access", "secret-refresh", "alice");
  // The session stays usable in memory; only the file goes without the tokens, and they are not
  // written in clear instead.
  ExpectState(*st, {"http://srv", "secret-access", "secret-refresh", "alice"});
  EXPECT_EQ(testing::ReadFile(path),
            "{\n  \"server\": \"http://srv\",\n  \"username\": \"alice\"\n}");
}
#endif

}  // namespace
}  // namespace corvane::console
