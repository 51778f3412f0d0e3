/*
 * Checks the text that goes into the service's command line and the account list that comes from
 * the user. Both tests are tables: ServiceCommand is compared as a whole argument list for one
 * changed setting at a time, and ResolveControlUsers is compared with the expected SIDs or an
 * expected refusal. No service is installed, but account names are looked up in the real system.
 */
#include "agent/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files/fs.hpp"
#include "platform/files/ownership.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

// What the service manager runs carries every setting that differs from the
// defaults, and the data directory always, made absolute: the manager starts
// the service in the system's own folder.
TEST(ServiceCommand, CarriesTheSettingsThatDifferFromTheDefaults) {
  testing::TempDir dir;
  Config defaults;
  defaults.DataDir = dir.File("corvane");
  defaults.FrpcPath = dir.File("frpc");
  const std::string exe = dir.File("agent");
  // The arguments present in every case, in their fixed order. DataDir can be expected unchanged
  // because the temporary path is already absolute.
  const std::vector<std::string> base = {exe,     "-service",      "-server", "https://example.com",
                                         "-data", defaults.DataDir};
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, {}},
      {"control users",
       [](Config& c) {
         c.ControlUsers = {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1002"};
       },
       {"-control-users", "S-1-5-21-1-2-3-1001,S-1-5-21-1-2-3-1002"}},
      {"frpc",
       [&](Config& c) { c.FrpcPath = dir.File("other frpc"); },
       {"-frpc", dir.File("other frpc")}},
      {"no frpc", [](Config& c) { c.FrpcEnabled = false; }, {"-frpc-disabled"}},
      {"heartbeat", [](Config& c) { c.HeartbeatInterval = 90s; }, {"-heartbeat", "1m30s"}},
      {"rdp port", [](Config& c) { c.RdpPort = 3390; }, {"-rdp-port", "3390"}},
      {"plain http", [](Config& c) { c.AllowInsecureHttp = true; }, {"-allow-insecure-http"}},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the defaults, so a change cannot leak into the next
    // one.
    Config cfg = defaults;
    cfg.ServerURL = "https://example.com";
    c.change(cfg);
    std::vector<std::string> want = base;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    // Comparing whole lists also catches a wrong order and a flag written although its setting was
    // not changed.
    EXPECT_EQ(ServiceCommand(exe, cfg, defaults), want) << c.what;
  }

  Config relative = defaults;
  relative.DataDir = "data";
  // Index 5 is the value after "-data": path, "-service", "-server", URL and "-data" take 0 to 4.
  const std::string data = ServiceCommand(exe, relative, defaults).at(5);
  EXPECT_TRUE(platform::FsPath(data).is_absolute()) << data;
  EXPECT_EQ(platform::FsPath(data).filename(), "data") << data;
}

TEST(ServiceCommand, ControlUsersAreSidsOrKnownAccounts) {
  // An account every system of its kind has: its id is what the list holds.
#ifdef _WIN32
  const std::string known = "Administrators";
#else
  const std::string known = "root";
#endif
  const std::string knownId = platform::AccountOfName(known).value();
  struct Case {
    std::string list;
    // An empty vector and nullopt differ: the first is a valid list without entries, the second a
    // refusal.
    std::optional<std::vector<std::string>> sids;  // nothing: refused
  };
  const Case cases[] = {
      {"", std::vector<std::string>{}},
      {" S-1-5-21-1-2-3-1001 , ,S-1-5-32-545",
       std::vector<std::string>{"S-1-5-21-1-2-3-1001", "S-1-5-32-545"}},
      {known + ",S-1-5-19", std::vector<std::string>{knownId, "S-1-5-19"}},
      {"S-1-5-19,no-such-account-7f3a", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> got = ResolveControlUsers(c.list);
    // Must be an ASSERT: the lines below read the value or the error according to this outcome.
    ASSERT_EQ(got.has_value(), c.sids.has_value()) << c.list;
    if (got) {
      EXPECT_EQ(*got, *c.sids) << c.list;
    } else {
      EXPECT_NE(got.error().Text().find("no-such-account-7f3a"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corvane::agent
