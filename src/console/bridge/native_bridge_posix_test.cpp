// Runs the bridge module and the shell's scripts in node, with a stand-in for
// WebKit's script message handler, so the contract between the C++ side and
// the page is checked as the page sees it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/json/json.hpp"
#include "console/bridge/native_bridge.hpp"
#include "console/web/web_assets.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

// Takes the scripts file as argv[2] and the module's URL as argv[3]. Making window the global
// object lets the scripts, run by indirect eval in global scope, find the same window the module
// uses. The early event is evaluated before the import, so it takes the __corvaneEarly branch of
// the script. A failed assertion ends node with a non-zero status before the last line is printed.
constexpr const char* kDriver = R"JS(
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const scripts = JSON.parse(readFileSync(process.argv[2], "utf8"));
globalThis.window = globalThis;
const posted = [];
window.webkit = { messageHandlers: { corvane: { postMessage: (t) => posted.push(JSON.parse(t)) } } };
const tick = () => new Promise((r) => setTimeout(r, 0));

// An event the shell delivered before the module ran is kept for it.
(0, eval)(scripts.earlyEvent);
const bridge = await import(process.argv[3]);
const seen = [];
const off = bridge.on("connect:progress", (p) => seen.push(p));
assert.deepEqual(seen, [], "kept events are handed over after the subscriber's own set-up");
await tick();
assert.deepEqual(seen, [{ machineId: 1, name: "pc", stage: "ticket", detail: "a" }]);

// Two overlapping calls, answered out of order.
const first = bridge.call("MachinesService.Rename", 3, "新名字");
const second = bridge.call("LoginService.Session");
const third = bridge.call("LoginService.Logout");
assert.deepEqual(posted, [
  { id: 1, name: "MachinesService.Rename", args: [3, "新名字"] },
  { id: 2, name: "LoginService.Session", args: [] },
  { id: 3, name: "LoginService.Logout", args: [] },
]);
(0, eval)(scripts.answer2);
(0, eval)(scripts.answerUnknown);
(0, eval)(scripts.answer1);
(0, eval)(scripts.answer3);
assert.deepEqual(await second, { loggedIn: false, server: "</script>\u2028", username: "" });
await assert.rejects(first, (e) => e instanceof Error && e.message === "api 401: token expired");
assert.equal(await third, null);

// Live events go to subscribers; after unsubscribing they are kept again.
(0, eval)(scripts.liveEvent);
assert.equal(seen.length, 2);
assert.equal(seen[1].stage, "ended");
off();
(0, eval)(scripts.liveEvent);
assert.equal(seen.length, 2);
const later = [];
bridge.on("connect:progress", (p) => later.push(p.stage));
await tick();
assert.deepEqual(later, ["ended"]);

// Without a shell to post to, a call fails instead of hanging.
delete window.webkit;
await assert.rejects(bridge.call("LoginService.Session"), (e) =>
  e.message.startsWith("控制台后端不可达"));
console.log("bridge ok");
)JS";

bool HaveNode() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Node runs once for the whole contract. The ids in the scripts have to follow the order of the
// driver's calls, which the module numbers from 1: Rename is 1, Session 2 and Logout 3.
TEST(NativeBridgeInNode, CallsEventsAndEarlyMessagesBehaveAsThePageExpects) {
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
  testing::TempDir dir;
  // The module and what it imports, as the shells serve them side by side.
  testing::WriteFile(dir.File("package.json"), R"({"type":"module"})");
  testing::WriteFile(dir.File("bridge.mjs"), std::string(NativeBridgeModule().bytes));
  // Keeps its served name so that the module's import finds it; node takes a .js file as an ES
  // module here only because of the package.json above.
  testing::WriteFile(dir.File("bridge-common.js"),
                     std::string(FindWebFile("bridge-common.js")->bytes));
  testing::WriteFile(dir.File("driver.mjs"), kDriver);
  json::Writer w;
  w.BeginObject();
  // Each script travels as a JSON string, so its quotes and backslashes reach eval unchanged after
  // the driver's JSON.parse.
  auto put = [&](std::string_view key, const std::string& script) {
    w.Key(key);
    w.String(script);
  };
  put("earlyEvent", EventScript("connect:progress",
                                R"({"machineId":1,"name":"pc","stage":"ticket","detail":"a"})"));
  // Evaluated after answer2 although its call came first, which shows that answers are matched by
  // id and not by order.
  put("answer1", AnswerScript(1, Fail("api 401: token expired")));
  // The bytes e2 80 a8 are U+2028. The script carries it and "</script>" in escaped form, and the
  // driver expects the plain characters back.
  put("answer2",
      AnswerScript(2, std::string("{\"loggedIn\":false,\"server\":\"</script>\xe2\x80\xa8\","
                                  "\"username\":\"\"}")));
  put("answer3", AnswerScript(3, std::string("null")));
  // No call has id 99; the driver evaluates this while calls 1 and 3 are still open, and it must
  // neither throw nor disturb them.
  put("answerUnknown", AnswerScript(99, std::string("1")));
  // Evaluated twice: once with a subscriber, and once after off(), when it has to wait for the
  // next subscriber.
  put("liveEvent", EventScript("connect:progress", R"({"machineId":1,"stage":"ended"})"));
  w.EndObject();
  testing::WriteFile(dir.File("scripts.json"), w.Text());

  const std::string out = dir.File("out.txt");
  // The "2>&1" has to follow the redirection to the file, or node's error text would not land in
  // out.txt.
  const std::string cmd = "node '" + dir.File("driver.mjs") + "' '" + dir.File("scripts.json") +
                          "' 'file://" + dir.File("bridge.mjs") + "' >'" + out + "' 2>&1";
  // Zero means that the shell ran and node exited with 0.
  int rc = std::system(cmd.c_str());
  std::string output = testing::ReadFile(out);
  EXPECT_EQ(rc, 0) << output;
  // The driver prints this after its last assertion, so finding it shows that the run got to its
  // end.
  EXPECT_NE(output.find("bridge ok"), std::string::npos) << output;
}

}  // namespace
}  // namespace corvane::console
