/*
 * Ties the fields of each record to JSON member names, so that json::Encode and json::Decode can
 * work on plain structs. CORVANE_RECORD turns one table into a WriteJson and a ReadJson that share
 * it, which keeps the two directions in step. kOmitEmpty marks members that are left out when they
 * hold nothing: an optional without a value or, in IPCStatus, a 0 or an empty text. An optional
 * holding false or "" holds something and is written. MachineList is an array and has no table; it
 * goes through WriteAny and ReadAny instead.
 */
#include "common/types/codec.hpp"

#include "common/json/fields.hpp"

namespace corvane::types {

using json::Field;
using json::kOmitEmpty;

// One table of members per record: name on the wire, field, empty handling.
// The order of the table is the order of the members in encoded output.
#define CORVANE_RECORD(R, ...)                                               \
  namespace {                                                                \
  constexpr auto k##R = json::Object<R>(#R, __VA_ARGS__);                    \
  }                                                                          \
  Status WriteJson(json::Writer& w, const R& r) { return k##R.Write(w, r); } \
  Status ReadJson(const json::Value& v, R& r) { return k##R.Read(v, r); }

// Each use defines a compile-time table, here kLoginRequest, and two functions that forward to it.
// The type's name becomes text through #R and turns up in errors, as in "cannot decode array into
// IPCStatus". A struct field without an entry still compiles but is neither written nor read, so a
// new field needs a line here as well as in types.hpp. A new record also needs its declaration in
// codec.hpp, or callers that include only the header cannot see its functions.
CORVANE_RECORD(LoginRequest,  //
               Field("username", &LoginRequest::username),
               Field("password", &LoginRequest::password))

CORVANE_RECORD(LoginResponse,  //
               Field("token", &LoginResponse::token),
               Field("refreshToken", &LoginResponse::refreshToken),
               Field("expiresAt", &LoginResponse::expiresAt))

CORVANE_RECORD(RefreshRequest,  //
               Field("refreshToken", &RefreshRequest::refreshToken))

CORVANE_RECORD(ChangePasswordRequest,  //
               Field("oldPassword", &ChangePasswordRequest::oldPassword),
               Field("newPassword", &ChangePasswordRequest::newPassword))

// "rdpAvailable" absent means unknown; "lastSeenAt" is null until the first beat.
CORVANE_RECORD(Machine,  //
               Field("id", &Machine::id), Field("name", &Machine::name),
               Field("osInfo", &Machine::osInfo), Field("agentVersion", &Machine::agentVersion),
               Field("status", &Machine::status), Field("online", &Machine::online),
               Field("rdpAvailable", &Machine::rdpAvailable, kOmitEmpty),
               Field("lastSeenAt", &Machine::lastSeenAt),
               Field("configVersion", &Machine::configVersion),
               Field("createdAt", &Machine::createdAt))

CORVANE_RECORD(PatchMachineRequest,  //
               Field("name", &PatchMachineRequest::name, kOmitEmpty),
               Field("status", &PatchMachineRequest::status, kOmitEmpty))

CORVANE_RECORD(RotateKeyResponse,  //
               Field("configVersion", &RotateKeyResponse::configVersion))

CORVANE_RECORD(TicketResponse,  //
               Field("code", &TicketResponse::code), Field("expiresAt", &TicketResponse::expiresAt))

CORVANE_RECORD(RedeemRequest,  //
               Field("code", &RedeemRequest::code))

CORVANE_RECORD(RedeemResponse,  //
               Field("sessionId", &RedeemResponse::sessionId),
               Field("frpsAddr", &RedeemResponse::frpsAddr),
               Field("frpsPort", &RedeemResponse::frpsPort),
               Field("frpsToken", &RedeemResponse::frpsToken),
               Field("serverName", &RedeemResponse::serverName),
               Field("secretKey", &RedeemResponse::secretKey),
               Field("bindPort", &RedeemResponse::bindPort))

CORVANE_RECORD(BindRequest,  //
               Field("name", &BindRequest::name), Field("osInfo", &BindRequest::osInfo),
               Field("agentVersion", &BindRequest::agentVersion))

CORVANE_RECORD(BindResponse,  //
               Field("machineId", &BindResponse::machineId), Field("config", &BindResponse::config),
               Field("configVersion", &BindResponse::configVersion))

CORVANE_RECORD(HeartbeatRequest,  //
               Field("configVersion", &HeartbeatRequest::configVersion),
               Field("agentVersion", &HeartbeatRequest::agentVersion),
               Field("rdpAvailable", &HeartbeatRequest::rdpAvailable, kOmitEmpty))

CORVANE_RECORD(HeartbeatResponse,  //
               Field("configVersion", &HeartbeatResponse::configVersion),
               Field("status", &HeartbeatResponse::status),
               Field("configUpdated", &HeartbeatResponse::configUpdated))

CORVANE_RECORD(AgentConfigResponse,  //
               Field("config", &AgentConfigResponse::config),
               Field("configVersion", &AgentConfigResponse::configVersion))

CORVANE_RECORD(IPCBindRequest,  //
               Field("jwt", &IPCBindRequest::jwt), Field("name", &IPCBindRequest::name),
               Field("osInfo", &IPCBindRequest::osInfo))

// An unbound agent reports neither machine, name, version nor last error.
CORVANE_RECORD(
    IPCStatus,  //
    Field("bound", &IPCStatus::bound), Field("machineId", &IPCStatus::machineId, kOmitEmpty),
    Field("name", &IPCStatus::name, kOmitEmpty), Field("serverUrl", &IPCStatus::serverUrl),
    Field("agentVersion", &IPCStatus::agentVersion), Field("frpcRunning", &IPCStatus::frpcRunning),
    Field("configVersion", &IPCStatus::configVersion, kOmitEmpty),
    Field("rdpAvailable", &IPCStatus::rdpAvailable), Field("rdpDetail", &IPCStatus::rdpDetail),
    Field("lastError", &IPCStatus::lastError, kOmitEmpty))

CORVANE_RECORD(ErrorBody,  //
               Field("error", &ErrorBody::error))

CORVANE_RECORD(OkBody,  //
               Field("ok", &OkBody::ok))

#undef CORVANE_RECORD

Status WriteJson(json::Writer& w, const MachineList& list) { return json::WriteAny(w, list); }

// "of Machine" completes the error text: an object in place of the array gives "json: cannot
// decode object into list of Machine". What the list held before is replaced, not extended, and
// one bad element, as in [{"id":1},1], fails the whole decoding.
Status ReadJson(const json::Value& v, MachineList& list) {
  return json::ReadAny(v, list, "of Machine");
}

}  // namespace corvane::types
