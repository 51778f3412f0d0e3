#pragma once
// JSON encoding and decoding of every record in types.hpp (see common/json
// for the rules). Use json::Encode / json::Decode rather than these directly.

#include "base/error.hpp"
#include "common/json/json.hpp"
#include "common/json/record.hpp"
#include "common/types/types.hpp"

namespace corvane::types {

#define CORVANE_RECORD_CODEC(R)                  \
  Status WriteJson(json::Writer& w, const R& r); \
  Status ReadJson(const json::Value& v, R& r);

CORVANE_RECORD_CODEC(LoginRequest)
CORVANE_RECORD_CODEC(LoginResponse)
CORVANE_RECORD_CODEC(RefreshRequest)
CORVANE_RECORD_CODEC(ChangePasswordRequest)
CORVANE_RECORD_CODEC(Machine)
CORVANE_RECORD_CODEC(PatchMachineRequest)
CORVANE_RECORD_CODEC(RotateKeyResponse)
CORVANE_RECORD_CODEC(TicketResponse)
CORVANE_RECORD_CODEC(RedeemRequest)
CORVANE_RECORD_CODEC(RedeemResponse)
CORVANE_RECORD_CODEC(BindRequest)
CORVANE_RECORD_CODEC(BindResponse)
CORVANE_RECORD_CODEC(HeartbeatRequest)
CORVANE_RECORD_CODEC(HeartbeatResponse)
CORVANE_RECORD_CODEC(AgentConfigResponse)
CORVANE_RECORD_CODEC(IPCBindRequest)
CORVANE_RECORD_CODEC(IPCStatus)
CORVANE_RECORD_CODEC(ErrorBody)
CORVANE_RECORD_CODEC(OkBody)

#undef CORVANE_RECORD_CODEC

// The machine list: an array of Machine; null gives an empty list.
Status WriteJson(json::Writer& w, const MachineList& list);
Status ReadJson(const json::Value& v, MachineList& list);

}  // namespace corvane::types
