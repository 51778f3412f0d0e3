/*
 * Tests the origin check, the page files served on it, the filter for incoming web messages and
 * the JSON text sent back to the page. Addresses that nearly match are paired with valid ones, so
 * a looser comparison in OnAppOrigin would show up here.
 */
#include "console/shell/app_origin.hpp"

#include <gtest/gtest.h>

#include "console/web/web_assets.hpp"

namespace corvane::console {
namespace {

TEST(AppOrigin, OnlyTheReservedOriginCounts) {
  for (std::string_view uri :
       {"https://console.corvane.example", "https://console.corvane.example/",
        "https://console.corvane.example/app.js?x=1", "https://console.corvane.example#top"}) {
    EXPECT_TRUE(OnAppOrigin(uri)) << uri;
  }
  // Near misses, each wrong in one respect: a longer host name, a port, plain http, and the origin
  // appearing only inside another address's query. The rest do not resemble the origin at all.
  for (std::string_view uri :
       {"https://console.corvane.example.evil.net/", "https://console.corvane.example:8443/",
        "http://console.corvane.example/", "https://evil.net/?https://console.corvane.example/", "",
        "about:blank", "file:///C:/index.html"}) {
    EXPECT_FALSE(OnAppOrigin(uri)) << uri;
  }
}

TEST(AppOrigin, ServesThePageFilesWithTheirTypesAndNothingElse) {
  struct Case {
    std::string uri;
    int status;
    std::string type;       // Content-Type header value
    std::string bodyStart;  // "" : compare with the embedded file below
    std::string file;
  };
  // A std::string, because the cases below append paths with +, which string_view lacks.
  const std::string o(kAppOrigin);
  // Request paths are not file names: "/bridge.js" yields bridge-native.js, while
  // "/bridge-native.js" and "/index.html" give 404. The bare origin counts as "/", and
  // "/?token=1#x" is cut to "/" before the lookup. Paths are matched as written, so "/../app.js"
  // and "/APP.JS" find nothing.
  for (const Case& c : std::vector<Case>{
           {o + "/", 200, "text/html; charset=utf-8", "", "index.html"},
           {o, 200, "text/html; charset=utf-8", "", "index.html"},
           {o + "/?token=1#x", 200, "text/html; charset=utf-8", "", "index.html"},
           {o + "/app.js", 200, "text/javascript; charset=utf-8", "", "app.js"},
           {o + "/style.css", 200, "text/css; charset=utf-8", "", "style.css"},
           {o + "/bridge.js", 200, "text/javascript; charset=utf-8", "", "bridge-native.js"},
           {o + "/bridge-common.js", 200, "text/javascript; charset=utf-8", "", "bridge-common.js"},
           {o + "/index.html", 404, "text/plain; charset=utf-8", "404", ""},
           {o + "/bridge-http.js", 404, "text/plain; charset=utf-8", "404", ""},
           {o + "/bridge-native.js", 404, "text/plain; charset=utf-8", "404", ""},
           {o + "/../app.js", 404, "text/plain; charset=utf-8", "404", ""},
           {o + "/APP.JS", 404, "text/plain; charset=utf-8", "404", ""},
           {"https://elsewhere.example/app.js", 404, "text/plain; charset=utf-8", "404", ""},
       }) {
    AppResource r = ServeAppResource(c.uri);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.reason, c.status == 200 ? "OK" : "Not Found") << c.uri;
    // Compares only the start, since a 200 answer carries a Cache-Control line after the type.
    EXPECT_TRUE(r.headers.starts_with("Content-Type: " + c.type)) << c.uri << ": " << r.headers;
    if (!c.file.empty()) {
      // The lookup result is used unchecked, so a file named in the table must be embedded under
      // exactly that name.
      EXPECT_EQ(r.body, FindWebFile(c.file)->bytes) << c.uri;
    } else {
      EXPECT_TRUE(r.body.starts_with(c.bodyStart)) << c.uri;
    }
  }
}

TEST(AppOrigin, AcceptsCallsFromThePageOnly) {
  const std::string call = R"({"id":5,"name":"LoginService.Session","args":[]})";
  std::optional<PageCall> accepted = AcceptWebMessage("https://console.corvane.example/", call);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->id, 5);
  EXPECT_EQ(accepted->name, "LoginService.Session");
  // The same call that was accepted above, so the sender's address alone causes the refusal here
  // and on the next line.
  EXPECT_FALSE(AcceptWebMessage("https://console.corvane.example.evil.net/", call));
  EXPECT_FALSE(AcceptWebMessage("about:blank", call));
  // Now the origin is right and the content is not: first a call without an id, then valid JSON
  // that is a string and not an object.
  EXPECT_FALSE(AcceptWebMessage("https://console.corvane.example/", R"({"name":"X.Y"})"));
  EXPECT_FALSE(AcceptWebMessage("https://console.corvane.example/", "\"just text\""));
}

TEST(AppOrigin, AnswersAndEventsArePlainJsonMessages) {
  // The value is already JSON text and goes in as it stands, which is why the argument carries its
  // own quotes. An error is plain text and gets its quotes from AnswerMessage.
  EXPECT_EQ(AnswerMessage(5, std::string("\"alice\"")), R"({"id":5,"ok":true,"value":"alice"})");
  EXPECT_EQ(AnswerMessage(6, Fail("用户名或密码错误")),
            R"({"id":6,"ok":false,"error":"用户名或密码错误"})");
  // The payload is JSON text too, and appears as a nested object, not as a quoted string.
  EXPECT_EQ(EventMessage("connect:progress", R"({"machineId":1,"stage":"ended"})"),
            R"({"event":"connect:progress","payload":{"machineId":1,"stage":"ended"}})");
}

}  // namespace
}  // namespace corvane::console
