/*
 * Checks the C++ side of the bridge without running any JavaScript. Tables of cases go through
 * ParsePageCall, the two script builders and ShellPageFile, and each row holds the input or the
 * script made from it beside the expected outcome. Scripts are compared as text: the fixed head is
 * checked and cut off, and what remains has to be the message and the closing of the call.
 */
#include "console/bridge/native_bridge.hpp"

#include <gtest/gtest.h>

#include "console/web/web_assets.hpp"

namespace corvane::console {
namespace {

// Has to equal the text in Deliver byte for byte, so a change to that wrapper needs the same
// change here.
const std::string kDeliverHead =
    "(function(m){var b=window.__corvaneBridge;if(b)b.receive(m);"
    "else(window.__corvaneEarly=window.__corvaneEarly||[]).push(m);})(";

TEST(NativeBridge, ParsesPageCallsAndLeavesBadNamesToTheDispatcher) {
  struct Case {
    std::string message;
    bool ok;
    std::int64_t id;
    std::string name;
    std::size_t argCount;
  };
  // 9007199254740991 is 2^53 - 1, the largest integer up to which JavaScript numbers are exact.
  // For rows that must fail, the id, name and count are fillers that the loop does not compare.
  for (const Case& c : std::vector<Case>{
           {R"({"id":7,"name":"MachinesService.Rename","args":[3,"pc"]})", true, 7,
            "MachinesService.Rename", 2},
           {R"({"id":9007199254740991,"name":"LoginService.Session","args":[]})", true,
            9007199254740991, "LoginService.Session", 0},
           {R"({"id":2,"args":[1]})", true, 2, "", 1},
           {R"({"id":3,"name":5,"args":{}})", true, 3, "", 0},
           {R"({"id":4,"name":"X.Y"})", true, 4, "X.Y", 0},
           {R"({"name":"X.Y","args":[]})", false, 0, "", 0},
           {R"({"id":1.5,"name":"X.Y","args":[]})", false, 0, "", 0},
           {R"({"id":"1","name":"X.Y","args":[]})", false, 0, "", 0},
           {R"({"id":1e3,"name":"X.Y","args":[]})", false, 0, "", 0},
           {R"([1,"X.Y"])", false, 0, "", 0},
           {"not json", false, 0, "", 0},
       }) {
    Result<PageCall> call = ParsePageCall(c.message);
    // An ASSERT, because the lines below read the call and may do so only when there is one.
    ASSERT_EQ(call.has_value(), c.ok) << c.message;
    if (!c.ok) continue;
    EXPECT_EQ(call->id, c.id) << c.message;
    EXPECT_EQ(call->name, c.name) << c.message;
    // Holds also for the rows whose args are an object or missing: both come out as an empty
    // array.
    EXPECT_EQ(call->args.kind, json::Value::Kind::Array) << c.message;
    EXPECT_EQ(call->args.items.size(), c.argCount) << c.message;
  }
}

TEST(NativeBridge, ScriptsCarryEscapedJsonIntoThePage) {
  struct Case {
    std::string script;
    std::string message;
  };
  const std::string lineSep = "\xe2\x80\xa8";
  // The expected text fixes the order of keys and the compact form: the blanks around "name" go,
  // while 1.50 keeps its trailing zero.
  for (
      const Case& c : std::vector<Case>{
          {AnswerScript(1, std::string("null")), R"({"id":1,"ok":true,"value":null})"},
          {AnswerScript(12, std::string(R"( {"name" : "</script><b>", "n": 1.50} )")),
           R"({"id":12,"ok":true,"value":{"name":"\u003c/script\u003e\u003cb\u003e","n":1.50}})"},
          {AnswerScript(3, Fail("api 401: token expired")),
           R"({"id":3,"ok":false,"error":"api 401: token expired"})"},
          {AnswerScript(4, Fail("a\"b" + lineSep + "c")),
           R"({"id":4,"ok":false,"error":"a\"b\u2028c"})"},
          {AnswerScript(5, std::string("{broken")),
           R"({"id":5,"ok":false,"error":"the back end answered malformed JSON: )"},
          {EventScript("connect:progress", R"({"machineId":3,"stage":"ended","detail":"&"})"),
           R"({"event":"connect:progress","payload":{"machineId":3,"stage":"ended","detail":"\u0026"}})"},
          {EventScript("x", "oops"), R"({"event":"x","payload":null})"},
      }) {
    // rfind with position 0 can match only at the start, so this is a prefix test; the substr
    // below relies on it.
    ASSERT_EQ(c.script.rfind(kDeliverHead, 0), 0u) << c.script;
    std::string message = c.script.substr(kDeliverHead.size());
    // A row ending in "}" is a whole message. The "{broken" row stops after "malformed JSON: ", so
    // only its beginning and the closing "});" are compared.
    if (c.message.back() == '}') {
      EXPECT_EQ(message, c.message + ");");
    } else {  // the error text's tail is the parser's own
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_EQ(message.substr(message.size() - 3), "});") << message;
    }
    // Searches the whole script: neither a raw U+2028 nor "</" may appear, whichever part of the
    // message it came from.
    EXPECT_EQ(c.script.find(lineSep), std::string::npos);
    EXPECT_EQ(c.script.find("</"), std::string::npos);
  }
}

TEST(NativeBridge, ServesThePageAndItsModuleAtTheRootAndNothingElse) {
  struct Case {
    std::string path;
    std::string mimeType;  // empty: not served
    std::string_view bytes;
  };
  const std::string_view module = NativeBridgeModule().bytes;
  // The source names /bridge-native.js and /index.html are refused although their content is
  // served as /bridge.js and "/". Paths match exactly, so a changed case, a trailing slash or a
  // ".." finds nothing.
  for (const Case& c : std::vector<Case>{
           {"/", "text/html", FindWebFile("index.html")->bytes},
           {"/app.js", "text/javascript", FindWebFile("app.js")->bytes},
           {"/style.css", "text/css", FindWebFile("style.css")->bytes},
           {"/bridge.js", "text/javascript", module},
           {"/bridge-common.js", "text/javascript", FindWebFile("bridge-common.js")->bytes},
           {"/index.html", "", {}},
           {"/bridge-http.js", "", {}},
           {"/bridge-native.js", "", {}},
           {"/app.js/", "", {}},
           {"/APP.JS", "", {}},
           {"/../app.js", "", {}},
           {"", "", {}},
           {"/favicon.ico", "", {}},
       }) {
    std::optional<ServedFile> f = ShellPageFile(c.path);
    ASSERT_EQ(f.has_value(), !c.mimeType.empty()) << c.path;
    if (!f) continue;
    EXPECT_EQ(f->mimeType, c.mimeType) << c.path;
    // Equal pointers, and not just equal content, show that the embedded bytes are handed out
    // without a copy.
    EXPECT_EQ(f->bytes.data(), c.bytes.data()) << c.path;
    EXPECT_EQ(f->bytes.size(), c.bytes.size()) << c.path;
    EXPECT_FALSE(f->bytes.empty()) << c.path;
  }
}

// The module posts to the handler the shell registers under this name.
TEST(NativeBridge, ModulePostsToTheShellsHandler) {
  const std::string post = "webkit." + std::string(kNativeBridgeHandler) + ".postMessage(";
  EXPECT_NE(NativeBridgeModule().bytes.find(post), std::string_view::npos);
}

}  // namespace
}  // namespace corvane::console
