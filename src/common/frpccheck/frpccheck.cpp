/*
 * Decides whether a frp configuration issued by the server may be used, refusing what its lists of
 * names do not hold. CheckServerConfig scans the raw text for characters the TOML reader must not
 * meet, parses it, compares the keys of the root, auth, transport and proxy tables with their
 * lists, and judges each proxy's type, address and port. The first failure ends the check, and its
 * reason goes back to the caller unchanged. No state is kept between calls.
 */
#include "common/frpccheck/frpccheck.hpp"

#include <cmath>
#include <cstdio>
#include <span>
#include <sstream>
#include <string>

// Must stand before the include: it makes toml::parse return a result to be tested instead of
// throwing on bad input.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "common/frpccheck/unreadable.hpp"
#include "platform/net/http_client.hpp"

namespace corvane::frpccheck {
namespace {

using Names = std::span<const std::string_view>;

// Settings of the connection to the relay that frpc may take from the server.
constexpr std::string_view kTopLevel[] = {"serverAddr", "serverPort", "loginFailExit", "user",
                                          "auth",       "transport",  "proxies"};
constexpr std::string_view kAuth[] = {"method", "token", "additionalScopes"};
constexpr std::string_view kTransport[] = {"protocol",
                                           "dialServerTimeout",
                                           "dialServerKeepalive",
                                           "poolCount",
                                           "tcpMux",
                                           "tcpMuxKeepaliveInterval",
                                           "heartbeatInterval",
                                           "heartbeatTimeout",
                                           "connectServerLocalIP",
                                           "proxyURL",
                                           "tls"};
// The name "tls" in kTransport only admits the table; its keys are held against this list in a
// separate step.
constexpr std::string_view kTls[] = {"enable", "serverName", "disableCustomTLSFirstByte"};
// Of these, CheckProxy also judges the values of type, localIP and localPort.
constexpr std::string_view kProxy[] = {"name",      "type",       "secretKey", "localIP",
                                       "localPort", "allowUsers", "transport", "metadatas"};
// The one metadata key a proxy may carry: the machine's relay token, which
// proves to the relay that the proxy is this machine's agent.
constexpr std::string_view kProxyMetadatas[] = {"corvane"};
constexpr std::string_view kProxyTransport[] = {"useEncryption", "useCompression", "bandwidthLimit",
                                                "bandwidthLimitMode"};

bool Allowed(std::string_view key, Names names) {
  for (std::string_view n : names) {
    if (n == key) return true;
  }
  return false;
}

Error Refused(const std::string& why) { return Error("服务端下发的 frp 配置被拒绝:" + why); }

// Every key of the table must be named; `where` prefixes the key in the reason.
Status OnlyKnown(const toml::table& table, Names names, const std::string& where) {
  // Looks at one level only. A nested table passes here on its own name, so a newly allowed table
  // needs its own CheckSubtable call.
  for (const auto& [key, value] : table) {
    if (!Allowed(key.str(), names)) {
      return Fail(Refused("不允许的设置 \"" + where + std::string(key.str()) + "\""));
    }
  }
  return {};
}

// A nested table the server may set, checked against its names.
Status CheckSubtable(const toml::table& parent, std::string_view key, Names names,
                     const std::string& where) {
  const toml::node* node = parent.get(key);
  // Nested tables are optional, so an absent one passes.
  if (node == nullptr) return {};
  const toml::table* table = node->as_table();
  if (table == nullptr) return Fail(Refused("\"" + where + std::string(key) + "\" 应为表"));
  // The prefix grows with the depth: "proxies[0]." and "metadatas" give "proxies[0].metadatas.",
  // so a key "other" is reported as "proxies[0].metadatas.other".
  return OnlyKnown(*table, names, where + std::string(key) + ".");
}

// The port as frp reads it: an integer, or a float with a port's whole value
// (frp passes the file through JSON). toml++'s own float-to-integer reading
// is undefined for a float beyond the integers' range, so it is not used.
std::optional<std::int64_t> PortValue(const toml::node* n) {
  if (n == nullptr) return std::nullopt;
  if (const toml::value<std::int64_t>* v = n->as_integer()) return v->get();
  if (const toml::value<double>* f = n->as_floating_point()) {
    const double d = f->get();
    // The range is tested before the cast, since converting a double too large for the integer is
    // undefined. 3389.0 gives 3389; 3389.5, 3e88 and NaN give nothing.
    if (d >= 0 && d <= 65535 && std::floor(d) == d) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

Status CheckProxy(const toml::table& proxy, int rdpPort, std::size_t index) {
  // The index counts from 0, so the second proxy is reported as "proxies[1].".
  const std::string where = "proxies[" + std::to_string(index) + "].";
  if (Status st = OnlyKnown(proxy, kProxy, where); !st) return st;
  if (Status st = CheckSubtable(proxy, "transport", kProxyTransport, where); !st) return st;
  if (Status st = CheckSubtable(proxy, "metadatas", kProxyMetadatas, where); !st) return st;
  // The check above leaves metadatas either absent or a table, so a null node here just means
  // there is no such key. A value such as 7 is refused.
  if (const toml::node* meta = proxy.at_path("metadatas.corvane").node();
      meta != nullptr && !meta->is_string()) {
    return Fail(Refused(where + "metadatas.corvane 应为字符串"));
  }
  // A missing type, or one that is not a string, becomes empty text and so fails the comparison.
  std::string_view type = proxy["type"].value_or(std::string_view{});
  if (type != "stcp") {
    return Fail(Refused(where + "type 为 \"" + std::string(type) + "\",只允许 stcp"));
  }
  // Without a localIP the proxy is judged as if it named 127.0.0.1.
  std::string_view ip = proxy["localIP"].value_or(std::string_view{"127.0.0.1"});
  if (!platform::IsLoopbackHost(ip)) {
    return Fail(Refused(where + "localIP " + std::string(ip) + " 不是本机"));
  }
  std::optional<std::int64_t> port = PortValue(proxy.get("localPort"));
  // A port PortValue cannot read is worded like an absent one, so 3389.5 is also reported as 缺失.
  if (!port || *port != rdpPort) {
    return Fail(Refused(where + "localPort " + (port ? std::to_string(*port) : "缺失") +
                        ",不是本机 RDP 端口 " + std::to_string(rdpPort)));
  }
  return {};
}

// Refuses, as a TOML error at its line and column, a character toml++ cannot
// be trusted with.
Status CheckReadable(std::string_view text) {
  const std::optional<detail::Unreadable> found = detail::FindUnreadable(text);
  if (!found) return {};
  toml::source_position where{1, 1};
  // Turns the byte offset into a line and column counted from 1. Continuation bytes (10xxxxxx) do
  // not advance the column, so é, two bytes long, counts once. In "serverAddr = é" the offset 13
  // becomes column 14.
  for (std::size_t i = 0; i < found->offset; ++i) {
    if (text[i] == '\n') {
      ++where.line;
      where.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++where.column;
    }
  }
  // Room for "U+", up to eight hex digits and the terminator; é is written as U+00E9.
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(found->character));
  std::ostringstream shown;
  shown << where;
  return Fail(Refused("不是有效的 TOML(the TOML reader cannot take " + std::string(code) +
                      " here,位置 " + shown.str() + ")"));
}

}  // namespace

Status CheckServerConfig(std::string_view text, int rdpPort) {
  // Has to come before toml::parse, because the parser itself is what must not see these
  // characters.
  if (Status st = CheckReadable(text); !st) return st;
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    std::ostringstream where;
    where << parsed.error().source().begin;
    return Fail(Refused("不是有效的 TOML(" + std::string(parsed.error().description()) + ",位置 " +
                        where.str() + ")"));
  }
  const toml::table& root = parsed.table();
  if (Status st = OnlyKnown(root, kTopLevel, ""); !st) return st;
  if (Status st = CheckSubtable(root, "auth", kAuth, ""); !st) return st;
  if (Status st = CheckSubtable(root, "transport", kTransport, ""); !st) return st;
  // A transport that is not a table was refused above, so null here means it is absent.
  if (const toml::table* transport = root["transport"].as_table()) {
    if (Status st = CheckSubtable(*transport, "tls", kTls, "transport."); !st) return st;
  }
  const toml::node* proxies = root.get("proxies");
  // A configuration with only the relay settings is accepted.
  if (proxies == nullptr) return {};
  const toml::array* list = proxies->as_array();
  if (list == nullptr) return Fail(Refused("\"proxies\" 应为表的列表"));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::table* proxy = list->get(i)->as_table();
    if (proxy == nullptr) return Fail(Refused("\"proxies\" 应为表的列表"));
    if (Status st = CheckProxy(*proxy, rdpPort, i); !st) return st;
  }
  return {};
}

}  // namespace corvane::frpccheck
