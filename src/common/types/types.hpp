#pragma once
// The JSON records exchanged with the management server, over the control
// channel and with the console's page. Field order is member order on the
// wire. Encoding and decoding rules live in common/json; the member names and
// empty-handling of every record are declared in codec.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/time.hpp"

namespace corvane::types {

using json::Time;

// Sign-in and tokens.
struct LoginRequest {
  std::string username;
  std::string password;
};

struct LoginResponse {
  std::string token;
  std::string refreshToken;
  Time expiresAt;
};

struct RefreshRequest {
  std::string refreshToken;
};

struct ChangePasswordRequest {
  std::string oldPassword;
  std::string newPassword;
};

// Machines.
struct Machine {
  std::int64_t id = 0;
  std::string name;
  std::string osInfo;
  std::string agentVersion;
  std::string status;
  bool online = false;
  std::optional<bool> rdpAvailable;  // omitted when nothing
  std::optional<Time> lastSeenAt;    // null when nothing
  std::int64_t configVersion = 0;
  Time createdAt;
};

struct PatchMachineRequest {
  std::optional<std::string> name;    // omitted when nothing
  std::optional<std::string> status;  // omitted when nothing
};

struct RotateKeyResponse {
  std::int64_t configVersion = 0;
};

// Remote sessions.
struct TicketResponse {
  std::string code;
  Time expiresAt;
};

struct RedeemRequest {
  std::string code;
};

struct RedeemResponse {
  std::int64_t sessionId = 0;
  std::string frpsAddr;
  std::int64_t frpsPort = 0;
  std::string frpsToken;
  std::string serverName;
  std::string secretKey;
  std::int64_t bindPort = 0;
};

// Agent and server.
struct BindRequest {
  std::string name;
  std::string osInfo;
  std::string agentVersion;
};

struct BindResponse {
  std::int64_t machineId = 0;
  std::string config;
  std::int64_t configVersion = 0;
};

struct HeartbeatRequest {
  std::int64_t configVersion = 0;
  std::string agentVersion;
  std::optional<bool> rdpAvailable;  // omitted when nothing
};

struct HeartbeatResponse {
  std::int64_t configVersion = 0;
  std::string status;
  bool configUpdated = false;
};

struct AgentConfigResponse {
  std::string config;
  std::int64_t configVersion = 0;
};

// Control channel.
struct IPCBindRequest {
  std::string jwt;
  std::string name;
  std::string osInfo;
};

struct IPCStatus {
  bool bound = false;
  std::int64_t machineId = 0;  // omitted when 0
  std::string name;            // omitted when empty
  std::string serverUrl;
  std::string agentVersion;
  bool frpcRunning = false;
  std::int64_t configVersion = 0;  // omitted when 0
  bool rdpAvailable = false;
  std::string rdpDetail;
  std::string lastError;  // omitted when empty
};

// Bodies without a declared record of their own.
struct ErrorBody {
  std::string error;
};

struct OkBody {
  bool ok = true;
};

using MachineList = std::vector<Machine>;

}  // namespace corvane::types
