#pragma once
// The relay (frp's frps) that the server runs as its child, with a
// configuration it writes: the relay token, no dashboard, no detailed errors
// for clients, and the server's plugin as the guard of logins, proxies and
// user connections. An frps that ends is started again after a second, as
// the agent restarts its frpc, except once the server is stopping; it is
// killed with the server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "platform/process/process.hpp"

namespace corvane::server {

struct RelayOptions {
  std::string frpsPath;
  std::string dataDir;  // frps.toml and frps.log go here
  std::string bindAddr = "0.0.0.0";
  std::int64_t port = 7000;
  std::string token;
  std::string pluginAddr;  // host:port of the plugin listener (loopback)
  std::chrono::milliseconds restartDelay{1000};
  // How long the first frps may take to listen on its port.
  std::chrono::milliseconds listenTimeout{10000};
  // The server's stop: from then on an frps that ends is part of the stop,
  // neither reported nor started again. So is an frps that a stop request
  // ended (platform::EndedByStopRequest) when the server's stop follows
  // within `stopGrace`: systemd signals the unit's whole group.
  std::stop_token stopping{};
  std::chrono::milliseconds stopGrace{1000};
};

// frps's configuration for these options.
std::string FrpsConfig(const RelayOptions& options);

// frps beside the server program, else on the PATH.
std::string FindFrps();

class RelaySupervisor {
 public:
  // Writes the configuration (0600), starts frps and waits until it listens;
  // an error when frps cannot be started at all, ends first, or does not
  // listen within the time.
  static Result<std::unique_ptr<RelaySupervisor>> Start(RelayOptions options);
  // Kills frps and waits for it.
  ~RelaySupervisor();
  RelaySupervisor(const RelaySupervisor&) = delete;
  RelaySupervisor& operator=(const RelaySupervisor&) = delete;

  // How many times frps has been started.
  int Starts() const { return starts_.load(); }

 private:
  explicit RelaySupervisor(RelayOptions options) : options_(std::move(options)) {}
  Status waitListening(platform::Process& child) const;
  bool partOfTheStop(const Result<std::optional<std::int64_t>>& ended) const;
  void run(std::stop_token stop, platform::Process child);

  RelayOptions options_;
  std::string configPath_;
  std::atomic<int> starts_{0};
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace corvane::server
