// The proxy variables of the environment, which only the libcurl transport
// reads (WinHTTP takes the system's settings instead).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::platform {
namespace {

using ScopedEnv = testing::EnvGuard;

TEST(HttpClientPosix, ProxyFromTheEnvironmentCarriesOtherHosts) {
  // The proxy is our own server: it sees the absolute address it is asked for.
  auto proxy = HttpServer::Start(
      {}, [](const ServerRequest& r) { return TextResponse(200, r.method + " " + r.target); });
  ASSERT_TRUE(proxy) << proxy.error().Text();
  ScopedEnv env;
  env.Set("http_proxy", "http://127.0.0.1:" + std::to_string((*proxy)->Port()));
  env.Set("no_proxy", std::nullopt);
  env.Set("NO_PROXY", std::nullopt);

  HttpClientOptions options;
  options.timeout = std::chrono::seconds(5);
  HttpRequest request;
  request.url = "http://corvane.invalid/api/x?y=1";
  auto r = HttpClient(options).Send(request);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "GET http://corvane.invalid/api/x?y=1");
}

}  // namespace
}  // namespace corvane::platform
