// The frpc configuration writer on arbitrary field texts and numbers:
//
//  - the visitor configuration is always TOML, has exactly the settings it
//    should, and reads back every text as given (invalid UTF-8 as one U+FFFD
//    per byte) and every number; the server's tunnel check refuses it (a
//    server may send no visitor and no log settings);
//  - a tunnel configuration written with the same quoting, whatever its texts,
//    passes the tunnel check exactly when its proxy reaches the RDP port on a
//    loopback address: no text can smuggle in a setting.
//
// Input: the texts and numbers as FuzzedDataProvider hands them out.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "common/frpccheck/frpccheck.hpp"
#include "common/frpcgen/frpcgen.hpp"
#include "common/json/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/net/http_client.hpp"

namespace corvane::fuzz {
namespace {

constexpr int kRdpPort = 3389;

// The text a TOML reader gets back from frpcgen::Quote(text).
std::string ReadBack(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = json::utf8::SequenceLength(text, i);
    if (n == 0) {
      out += json::utf8::kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Shown(std::string_view text) { return std::string(text); }

toml::table MustParse(const std::string& text) {
  toml::parse_result parsed = toml::parse(text);
  CORVANE_FUZZ_CHECK(parsed, "not TOML (" + Shown(parsed.error().description()) + "):\n" + text);
  return std::move(parsed).table();
}

void CheckText(const toml::node_view<const toml::node>& node, std::string_view want,
               const std::string& what, const std::string& toml) {
  const std::optional<std::string_view> got = node.value<std::string_view>();
  CORVANE_FUZZ_CHECK(got && *got == ReadBack(want), what + " does not read back in:\n" + toml);
}

void CheckNumber(const toml::node_view<const toml::node>& node, std::int64_t want,
                 const std::string& what, const std::string& toml) {
  const std::optional<std::int64_t> got = node.value<std::int64_t>();
  CORVANE_FUZZ_CHECK(got && *got == want, what + " does not read back in:\n" + toml);
}

// Exactly these keys, no more.
void CheckKeys(const toml::table& table, std::initializer_list<std::string_view> keys,
               const std::string& toml) {
  CORVANE_FUZZ_CHECK(table.size() == keys.size(), "other settings than expected in:\n" + toml);
  for (std::string_view key : keys) {
    CORVANE_FUZZ_CHECK(table.contains(key), "missing " + Shown(key) + " in:\n" + toml);
  }
}

void CheckVisitor(const frpcgen::Visitor& v) {
  const std::string text = frpcgen::VisitorTOML(v);
  const toml::table root = MustParse(text);
  const toml::table& r = root;  // const: its views are of const nodes
  if (v.logPath.empty()) {
    CheckKeys(r, {"serverAddr", "serverPort", "auth", "loginFailExit", "visitors"}, text);
  } else {
    CheckKeys(r, {"log", "serverAddr", "serverPort", "auth", "loginFailExit", "visitors"}, text);
    CheckText(r["log"]["to"], v.logPath, "log.to", text);
  }
  CheckText(r["serverAddr"], v.relayHost, "serverAddr", text);
  CheckNumber(r["serverPort"], v.relayPort, "serverPort", text);
  CheckText(r["auth"]["token"], v.relayToken, "auth.token", text);
  const toml::array* visitors = r["visitors"].as_array();
  CORVANE_FUZZ_CHECK(visitors && visitors->size() == 1 && visitors->get(0)->is_table(),
                     "not one visitor in:\n" + text);
  const toml::table& visitor = *visitors->get(0)->as_table();
  CheckKeys(visitor, {"name", "type", "serverName", "secretKey", "bindAddr", "bindPort"}, text);
  CheckText(visitor["name"], v.name, "name", text);
  CheckText(visitor["serverName"], v.serverName, "serverName", text);
  CheckText(visitor["secretKey"], v.secretKey, "secretKey", text);
  CheckText(visitor["bindAddr"], v.bindAddr.empty() ? "127.0.0.1" : v.bindAddr, "bindAddr", text);
  CheckNumber(visitor["bindPort"], v.bindPort, "bindPort", text);

  const Status st = frpccheck::CheckServerConfig(text, kRdpPort);
  CORVANE_FUZZ_CHECK(!st, "the tunnel check let a visitor configuration pass:\n" + text);
  const std::string& why = st.error().Text();
  CORVANE_FUZZ_CHECK(why.find(v.logPath.empty() ? "\"visitors\"" : "\"log\"") != std::string::npos,
                     why + "\n" + text);
}

// The tunnel configuration a server could send, its texts quoted as frpcgen
// quotes them.
void CheckTunnel(const frpcgen::Visitor& v, std::int64_t localPort) {
  const std::string text = "serverAddr = " + frpcgen::Quote(v.relayHost) +
                           "\nserverPort = " + std::to_string(v.relayPort) +
                           "\nauth.token = " + frpcgen::Quote(v.relayToken) +
                           "\n\n[[proxies]]\nname = " + frpcgen::Quote(v.name) +
                           "\ntype = \"stcp\"\nsecretKey = " + frpcgen::Quote(v.secretKey) +
                           "\nlocalIP = " + frpcgen::Quote(v.bindAddr) +
                           "\nlocalPort = " + std::to_string(localPort) + "\n";
  const bool fit = platform::IsLoopbackHost(ReadBack(v.bindAddr)) && localPort == kRdpPort;
  const Status st = frpccheck::CheckServerConfig(text, kRdpPort);
  CORVANE_FUZZ_CHECK(static_cast<bool>(st) == fit,
                     (st ? std::string("passed") : "refused: " + st.error().Text()) + "\n" + text);
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  corvane::frpcgen::Visitor v;
  v.relayHost = in.ConsumeRandomLengthString(200);
  v.relayToken = in.ConsumeRandomLengthString(200);
  v.name = in.ConsumeRandomLengthString(200);
  v.serverName = in.ConsumeRandomLengthString(200);
  v.secretKey = in.ConsumeRandomLengthString(200);
  v.bindAddr = in.ConsumeRandomLengthString(200);
  v.logPath = in.ConsumeRandomLengthString(200);
  v.relayPort = in.ConsumeIntegral<std::int64_t>();
  v.bindPort = in.ConsumeIntegral<std::int64_t>();
  // The proxy's port: the RDP port or any other.
  const std::int64_t localPort = in.ConsumeBool() ? 3389 : in.ConsumeIntegral<std::int64_t>();
  corvane::fuzz::CheckVisitor(v);
  corvane::fuzz::CheckTunnel(v, localPort);
  return 0;
}
