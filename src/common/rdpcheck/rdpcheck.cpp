/*
 * Collects the registry and port answers and turns them into one Result with a sentence for the
 * user. Check runs the probes one after another and hands their answers to Decide, which asks the
 * system nothing itself and so can be driven with made-up answers.
 */
#include "common/rdpcheck/rdpcheck.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include "platform/net/tcp.hpp"
#include "platform/session/registry.hpp"

namespace corvane::rdpcheck {

Result Check(int port) {
  std::string edition = editionID();
  bool denied = fDenyTSConnections();
  bool listening = portOpen(port);
  return Decide(edition, denied, listening, port);
}

Result Decide(const std::string& edition, bool denied, bool listening, int port) {
  Result r;
  r.edition = edition;
  r.homeEdition = isHomeEdition(edition);
  r.denied = denied;
  r.listening = listening;
  r.available = listening;
  // A listening port outranks the other answers: "Core" with denied and listening both true still
  // gets the available sentence, while homeEdition and denied stay set in the result.
  if (r.listening) {
    r.detail = "RDP 服务端可用(127.0.0.1:" + std::to_string(port) + " 监听中)";
  } else if (r.homeEdition) {
    r.detail = edition + " 版 Windows 不含 RDP 服务端,本机仅可作为控制端";
  } else if (r.denied) {
    r.detail = "远程桌面已被系统设置禁用;「设置 → 系统 → 远程桌面」开启后即可被控";
  } else {
    r.detail = notListeningDetail(port);
  }
  return r;
}

std::string editionID() {
  auto id =
      platform::MachineRegistryText("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "EditionID");
  if (!id || id->empty()) return "Unknown";
  return *id;
}

bool isHomeEdition(const std::string& edition) {
  static constexpr std::array<std::string_view, 6> kHome = {
      "Core", "Home", "Core N", "Home N", "CoreSingleLanguage", "Home Single Language"};
  for (auto h : kHome) {
    if (edition == h) return true;
  }
  return false;
}

bool fDenyTSConnections() {
  auto v = platform::MachineRegistryInteger("SYSTEM\\CurrentControlSet\\Control\\Terminal Server",
                                            "fDenyTSConnections");
  // A missing value counts as not denied, which leads Decide on to the closed-port advice.
  return v.has_value() && *v != 0;
}

bool portOpen(int port) {
  return platform::TcpConnectable("127.0.0.1", port, std::chrono::milliseconds(500));
}

}  // namespace corvane::rdpcheck
