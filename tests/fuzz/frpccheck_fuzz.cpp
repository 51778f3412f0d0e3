// The tunnel configuration check on arbitrary text: it never fails other than
// with a reason, and what it lets pass is TOML with only the settings it
// allows: STCP proxies to the RDP port on a loopback address.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Must stand before the toml.h include: without exceptions, toml::parse returns a result holding
// either a table or an error, which CheckPassed tests.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "common/frpccheck/frpccheck.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/net/http_client.hpp"

namespace corvane::fuzz {
namespace {

constexpr int kRdpPort = 3389;
// Compared byte for byte with the start of each refusal, so a change to that wording in
// CheckServerConfig has to be made here too.
constexpr std::string_view kRefused = "服务端下发的 frp 配置被拒绝:";

bool OneOf(std::string_view key, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (key == n) return true;
  }
  return false;
}

void CheckProxy(const toml::node& node, const std::string& text) {
  const toml::table* proxy = node.as_table();
  CORVANE_FUZZ_CHECK(proxy != nullptr, "a proxy that is no table passed:\n" + text);
  const toml::table& p = *proxy;
  // A missing or non-string type gives an empty optional, which equals no text, so it fails here
  // just like "tcp" would.
  CORVANE_FUZZ_CHECK(p["type"].value<std::string_view>() == "stcp", "not stcp:\n" + text);
  CORVANE_FUZZ_CHECK(p["localPort"].value<std::int64_t>() == kRdpPort, "other port:\n" + text);
  // localIP may be left out; the proxy then counts as reaching 127.0.0.1.
  const std::string_view ip = p["localIP"].value_or(std::string_view("127.0.0.1"));
  CORVANE_FUZZ_CHECK(platform::IsLoopbackHost(ip), "not loopback:\n" + text);
  for (const auto& [key, value] : p) {
    CORVANE_FUZZ_CHECK(OneOf(key.str(), {"name", "type", "secretKey", "localIP", "localPort",
                                         "allowUsers", "transport"}),
                       "proxy setting " + std::string(key.str()) + " passed:\n" + text);
  }
}

void CheckPassed(const std::string& text) {
  toml::parse_result parsed = toml::parse(text);
  // Has to come before table(), which is valid only after a successful parse.
  CORVANE_FUZZ_CHECK(parsed, "text that is no TOML passed:\n" + text);
  const toml::table& root = parsed.table();
  // Only top-level keys are compared: "auth.token = ..." shows up here as "auth", and what lies
  // inside auth or transport is not looked at.
  for (const auto& [key, value] : root) {
    CORVANE_FUZZ_CHECK(OneOf(key.str(), {"serverAddr", "serverPort", "loginFailExit", "user",
                                         "auth", "transport", "proxies"}),
                       "setting " + std::string(key.str()) + " passed:\n" + text);
  }
  // get() returns null for an absent key, so a text without proxies is accepted, as is an empty
  // list.
  if (const toml::node* proxies = root.get("proxies")) {
    const toml::array* list = proxies->as_array();
    CORVANE_FUZZ_CHECK(list != nullptr, "proxies that are no list passed:\n" + text);
    for (const toml::node& proxy : *list) CheckProxy(proxy, text);
  }
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::fuzz;
  // Built with an explicit size, so NUL bytes in the input reach the check instead of ending the
  // text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const corvane::Status st = corvane::frpccheck::CheckServerConfig(text, kRdpPort);
  if (st) {
    CheckPassed(text);
  } else {
    CORVANE_FUZZ_CHECK(st.error().Text().starts_with(kRefused), st.error().Text());
  }
  return 0;
}
