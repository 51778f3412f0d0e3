/*
 * Pins down the exact JSON text of the records and the rules for reading it back. The tables pair
 * an input with an expected string: Enc encodes a record, Dec decodes a text and encodes the
 * outcome again, and both turn a failure into "error: " plus its message, so one string comparison
 * covers success and failure. The tests share no changing state; SampleMachine builds a fresh
 * record on each call.
 */
#include "common/types/types.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json/record.hpp"
#include "common/types/codec.hpp"

namespace corvane::types {
namespace {

constexpr std::int64_t k20261215T090503 = 1797325503;  // 2026-12-15T09:05:03Z

template <class R>
std::string Enc(const R& r) {
  Result<std::string> s = json::Encode(r);
  return s ? *s : "error: " + s.error().Text();
}

// The record decoded from `in`, re-encoded; or the decoding error.
template <class R>
std::string Dec(std::string_view in, R r = R{}) {
  // r arrives by value already holding what the caller gave, so a test can see which old contents
  // a decoding keeps. After a failure r is dropped and only the message counts.
  Status st = json::Decode(in, r);
  return st ? Enc(r) : "error: " + st.error().Text();
}

// rdpAvailable and lastSeenAt stay without a value, so that tests can set them or rely on their
// absence.
Machine SampleMachine() {
  Machine m;
  m.id = 42;
  m.name = "office-pc";
  m.osInfo = "Windows 11";
  m.agentVersion = "0.6.0";
  m.status = "active";
  m.online = true;
  m.configVersion = 3;
  m.createdAt = Time{k20261215T090503, 0, 0};
  return m;
}

// The structs are filled by position, so these rows also depend on the order of the fields in
// types.hpp; swapping two fields of the same type there would change the results.
TEST(Types, EncodeEveryRecordInDeclaredOrder) {
  Machine seen = SampleMachine();
  seen.rdpAvailable = true;
  // Time takes seconds, nanoseconds and an offset in seconds: 120000000 is written as .12, and 8 *
  // 3600 turns 09:05:03 into 17:05:03 with +08:00. The seconds themselves count from 1970 in UTC.
  seen.lastSeenAt = Time{k20261215T090503, 120000000, 8 * 3600};

  // Nothing here is 0, false or empty, so the members that would otherwise be left out appear as
  // well.
  IPCStatus bound{true, 42, "pc", "http://s", "0.6.0", true, 7, true, "ok", "boom"};

  // A default Time is written as the first moment of year 1, not as null. The two HeartbeatRequest
  // rows tell false, which is written, from nothing, which is left out, and OkBody{} gives true
  // because that is its field's default.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Enc(LoginRequest{"alice", "p\"w"}), R"({"username":"alice","password":"p\"w"})"},
      {Enc(LoginResponse{"t", "r", Time{k20261215T090503, 0, 0}}),
       R"({"token":"t","refreshToken":"r","expiresAt":"2026-12-15T09:05:03Z"})"},
      {Enc(LoginResponse{}),
       R"({"token":"","refreshToken":"","expiresAt":"0001-01-01T00:00:00Z"})"},
      {Enc(RefreshRequest{"r"}), R"({"refreshToken":"r"})"},
      {Enc(ChangePasswordRequest{"o", "n"}), R"({"oldPassword":"o","newPassword":"n"})"},
      {Enc(seen), R"({"id":42,"name":"office-pc","osInfo":"Windows 11","agentVersion":"0.6.0",)"
                  R"("status":"active","online":true,"rdpAvailable":true,)"
                  R"("lastSeenAt":"2026-12-15T17:05:03.12+08:00","configVersion":3,)"
                  R"("createdAt":"2026-12-15T09:05:03Z"})"},
      {Enc(PatchMachineRequest{"new", "revoked"}), R"({"name":"new","status":"revoked"})"},
      {Enc(RotateKeyResponse{9}), R"({"configVersion":9})"},
      {Enc(TicketResponse{"c", Time{}}), R"({"code":"c","expiresAt":"0001-01-01T00:00:00Z"})"},
      {Enc(RedeemRequest{"c"}), R"({"code":"c"})"},
      {Enc(RedeemResponse{5, "relay", 7000, "tok", "m42-rdp", "sk", 13389}),
       R"({"sessionId":5,"frpsAddr":"relay","frpsPort":7000,"frpsToken":"tok",)"
       R"("serverName":"m42-rdp","secretKey":"sk","bindPort":13389})"},
      {Enc(BindRequest{"pc", "Windows", "0.6.0"}),
       R"({"name":"pc","osInfo":"Windows","agentVersion":"0.6.0"})"},
      {Enc(BindResponse{42, "[common]\n", 1}),
       R"({"machineId":42,"config":"[common]\n","configVersion":1})"},
      {Enc(HeartbeatRequest{3, "0.6.0", false}),
       R"({"configVersion":3,"agentVersion":"0.6.0","rdpAvailable":false})"},
      {Enc(HeartbeatRequest{3, "0.6.0", std::nullopt}),
       R"({"configVersion":3,"agentVersion":"0.6.0"})"},
      {Enc(HeartbeatResponse{4, "active", true}),
       R"({"configVersion":4,"status":"active","configUpdated":true})"},
      {Enc(AgentConfigResponse{"cfg", 4}), R"({"config":"cfg","configVersion":4})"},
      {Enc(IPCBindRequest{"jwt", "", ""}), R"({"jwt":"jwt","name":"","osInfo":""})"},
      {Enc(bound),
       R"({"bound":true,"machineId":42,"name":"pc","serverUrl":"http://s",)"
       R"("agentVersion":"0.6.0","frpcRunning":true,"configVersion":7,"rdpAvailable":true,)"
       R"("rdpDetail":"ok","lastError":"boom"})"},
      {Enc(ErrorBody{"未登录"}), R"({"error":"未登录"})"},
      {Enc(OkBody{}), R"({"ok":true})"},
      {Enc(MachineList{}), "[]"},
      {Enc(MachineList{Machine{}, Machine{}}),
       R"([{"id":0,"name":"","osInfo":"","agentVersion":"","status":"","online":false,)"
       R"("lastSeenAt":null,"configVersion":0,"createdAt":"0001-01-01T00:00:00Z"},)"
       R"({"id":0,"name":"","osInfo":"","agentVersion":"","status":"","online":false,)"
       R"("lastSeenAt":null,"configVersion":0,"createdAt":"0001-01-01T00:00:00Z"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Types, EmptyHandlingEdgeCases) {
  Machine never = SampleMachine();  // never beat, availability unknown
  Machine unavailable = SampleMachine();
  unavailable.rdpAvailable = false;

  // machineId, name, configVersion and lastError keep their defaults and vanish from the text;
  // bound, frpcRunning and rdpAvailable are false but not marked kOmitEmpty, so they stay.
  IPCStatus unbound;
  unbound.serverUrl = "http://127.0.0.1:8080";
  unbound.agentVersion = "0.6.0";
  unbound.rdpDetail = "RDP 未启用";

  struct Case {
    std::string got, want;
  } cases[] = {
      {Enc(never), R"({"id":42,"name":"office-pc","osInfo":"Windows 11","agentVersion":"0.6.0",)"
                   R"("status":"active","online":true,"lastSeenAt":null,"configVersion":3,)"
                   R"("createdAt":"2026-12-15T09:05:03Z"})"},
      {Enc(unavailable),
       R"({"id":42,"name":"office-pc","osInfo":"Windows 11","agentVersion":"0.6.0",)"
       R"("status":"active","online":true,"rdpAvailable":false,"lastSeenAt":null,)"
       R"("configVersion":3,"createdAt":"2026-12-15T09:05:03Z"})"},
      {Enc(unbound), R"({"bound":false,"serverUrl":"http://127.0.0.1:8080","agentVersion":"0.6.0",)"
                     R"("frpcRunning":false,"rdpAvailable":false,"rdpDetail":"RDP 未启用"})"},
      {Enc(PatchMachineRequest{"new name", std::nullopt}), R"({"name":"new name"})"},
      {Enc(PatchMachineRequest{std::nullopt, "revoked"}), R"({"status":"revoked"})"},
      {Enc(PatchMachineRequest{"", std::nullopt}), R"({"name":""})"},  // something, though empty
      {Enc(PatchMachineRequest{}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Types, TextEscapingRoundTrips) {
  struct Case {
    std::string name, wire;
  } cases[] = {
      {"R&D <lab>", R"({"name":"R\u0026D \u003clab\u003e"})"},
      {"a\u2028b\u2029c", R"({"name":"a\u2028b\u2029c"})"},
      {"办公室\t\"1\"\\", R"({"name":"办公室\t\"1\"\\"})"},
      {"\x01\x7f", "{\"name\":\"\\u0001\x7f\"}"},
  };
  for (const auto& c : cases) {
    PatchMachineRequest req{c.name, std::nullopt};
    EXPECT_EQ(Enc(req), c.wire);
    PatchMachineRequest back;
    // Decoding wire must give name back; the test stops here on failure because back would hold no
    // name to compare.
    ASSERT_TRUE(json::Decode(c.wire, back)) << c.wire;
    EXPECT_EQ(back.name, c.name);
  }

  // Invalid UTF-8 becomes U+FFFD on the way out and on the way in.
  EXPECT_EQ(Enc(ErrorBody{"bad\xff"}), R"({"error":"bad\ufffd"})");
  ErrorBody in;
  ASSERT_TRUE(json::Decode("{\"error\":\"bad\xff\xfe\"}", in));
  // Each bad byte is replaced on its own, so FF FE gives two replacement characters.
  EXPECT_EQ(in.error, "bad\uFFFD\uFFFD");
}

TEST(Types, DecodeIPCStatusRules) {
  // What an untouched record encodes to. A row that expects it shows that its input left no
  // visible change, as with unknown names or with -0, which reads as 0 and is left out.
  const std::string zero = R"({"bound":false,"serverUrl":"","agentVersion":"","frpcRunning":false,)"
                           R"("rdpAvailable":false,"rdpDetail":""})";
  // The dotless i in "machıneId" does not fold to i, so that name is unknown. 1e400 is too large
  // for a double yet passes inside a skipped member. For integers the 64-bit limits pass and one
  // step beyond them fails, and 1.0 and 1e3 fail for their form although their values are whole.
  struct Case {
    std::string in, want;
  } cases[] = {
      // Names: exact, else ASCII case-blind; hyphens and underscores count.
      {R"({"machineId":7})", R"({"bound":false,"machineId":7,"serverUrl":"",)"
                             R"("agentVersion":"","frpcRunning":false,"rdpAvailable":false,)"
                             R"("rdpDetail":""})"},
      {R"({"MachineId":7,"BOUND":true})",
       R"({"bound":true,"machineId":7,"serverUrl":"","agentVersion":"","frpcRunning":false,)"
       R"("rdpAvailable":false,"rdpDetail":""})"},
      {R"({"MACHINEID":7})", R"({"bound":false,"machineId":7,"serverUrl":"",)"
                             R"("agentVersion":"","frpcRunning":false,"rdpAvailable":false,)"
                             R"("rdpDetail":""})"},
      {R"({"machine_id":7,"machine-id":8,"machineId ":9,"machıneId":10})", zero},
      // Case folding beyond ASCII: the long s folds to s.
      {R"({"ſerverUrl":"a","lastError":"e","LASTERRORſ":"f","lastErro":"g"})",
       R"({"bound":false,"serverUrl":"a","agentVersion":"","frpcRunning":false,)"
       R"("rdpAvailable":false,"rdpDetail":"","lastError":"e"})"},
      // Unknown members of any shape are skipped.
      {R"({"extra":{"x":[1,2.5,{"y":null}]},"more":"z","n":1e400})", zero},
      // The later of two occurrences wins, whatever their spelling.
      {R"({"name":"a","name":"b"})",
       R"({"bound":false,"name":"b","serverUrl":"","agentVersion":"","frpcRunning":false,)"
       R"("rdpAvailable":false,"rdpDetail":""})"},
      {R"({"name":"a","NAME":"b"})",
       R"({"bound":false,"name":"b","serverUrl":"","agentVersion":"","frpcRunning":false,)"
       R"("rdpAvailable":false,"rdpDetail":""})"},
      {R"({"NAME":"b","name":"a"})",
       R"({"bound":false,"name":"a","serverUrl":"","agentVersion":"","frpcRunning":false,)"
       R"("rdpAvailable":false,"rdpDetail":""})"},
      // Integers: a plain number literal that fits 64 bits.
      {R"({"configVersion":-0})", zero},
      {R"({"configVersion":9223372036854775807,"machineId":-9223372036854775808})",
       R"({"bound":false,"machineId":-9223372036854775808,"serverUrl":"","agentVersion":"",)"
       R"("frpcRunning":false,"configVersion":9223372036854775807,"rdpAvailable":false,)"
       R"("rdpDetail":""})"},
      {R"({"configVersion":1.5})",
       R"(error: json: cannot decode number 1.5 into integer member "configVersion")"},
      {R"({"configVersion":1e3})",
       R"(error: json: cannot decode number 1e3 into integer member "configVersion")"},
      {R"({"configVersion":1.0})",
       R"(error: json: cannot decode number 1.0 into integer member "configVersion")"},
      {R"({"configVersion":9223372036854775808})",
       R"(error: json: cannot decode number 9223372036854775808 into integer member "configVersion")"},
      {R"({"machineId":-9223372036854775809})",
       R"(error: json: cannot decode number -9223372036854775809 into integer member "machineId")"},
      {R"({"configVersion":"7"})",
       R"(error: json: cannot decode string into integer member "configVersion")"},
      {R"({"configVersion":true})",
       R"(error: json: cannot decode boolean into integer member "configVersion")"},
      // Booleans and texts are just as strict.
      {R"({"bound":1})", R"(error: json: cannot decode number 1 into boolean member "bound")"},
      {R"({"bound":"true"})", R"(error: json: cannot decode string into boolean member "bound")"},
      {R"({"name":5})", R"(error: json: cannot decode number 5 into text member "name")"},
      {R"({"name":["a"]})", R"(error: json: cannot decode array into text member "name")"},
      // One bad member fails the whole decoding, wherever it stands.
      {R"({"name":"ok","machineId":7,"frpcRunning":"yes"})",
       R"(error: json: cannot decode string into boolean member "frpcRunning")"},
      // Only an object is a record.
      {"[]", "error: json: cannot decode array into IPCStatus"},
      {"5", "error: json: cannot decode number 5 into IPCStatus"},
      {R"("x")", "error: json: cannot decode string into IPCStatus"},
      {"true", "error: json: cannot decode boolean into IPCStatus"},
      {"{", "error: unexpected end of JSON input"},
      {"", "error: unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dec<IPCStatus>(c.in), c.want) << c.in;
}

TEST(Types, CaseFoldingReachesKelvinSignAndLongS) {
  RedeemResponse r;
  ASSERT_TRUE(json::Decode("{\"SECRET\u212AEY\":\"k\",\"\u017FessionID\":5}", r));
  EXPECT_EQ(r.secretKey, "k");
  EXPECT_EQ(r.sessionId, 5);
  // Near misses stay unknown members.
  ASSERT_TRUE(
      json::Decode("{\"secretKe\":\"x\",\"secretKeyy\":\"y\",\"secret\u212Aey\u017F\":\"z\"}", r));
  // r is still the record from the first decoding, so "k" shows both that the near misses (a
  // letter short, a letter over, a folded s at the end) were skipped and that members absent from
  // the input keep their old value.
  EXPECT_EQ(r.secretKey, "k");
}

TEST(Types, NullHandling) {
  // Differs from SampleMachine only in the two optional fields, so nulls that clear just those
  // lead back to the sample.
  Machine seen = SampleMachine();
  seen.rdpAvailable = true;
  seen.lastSeenAt = Time{k20261215T090503, 0, 0};

  // Optional fields become nothing; plain fields keep what they held.
  EXPECT_EQ(Dec(R"({"id":null,"name":null,"online":null,"rdpAvailable":null,)"
                R"("lastSeenAt":null,"configVersion":null,"createdAt":null})",
                seen),
            Enc(SampleMachine()));
  // A bare null leaves the whole record as it was.
  EXPECT_EQ(Dec("null", seen), Enc(seen));
  EXPECT_EQ(Dec(" null ", IPCBindRequest{"j", "n", "o"}), Enc(IPCBindRequest{"j", "n", "o"}));
  // Both fields lose their value, so encoding leaves them out, and null ends up looking the same
  // as a member that was never sent.
  EXPECT_EQ(Dec(R"({"name":null,"status":null})", PatchMachineRequest{"a", "b"}), "{}");
}

TEST(Types, DecodeTimes) {
  // The offset and fraction come back as given, not converted to UTC. Small t and z, a count of
  // seconds and an empty text are refused; a null leaves the default time in place.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"expiresAt":"2026-12-15T17:05:03.5+08:00"})",
       R"({"code":"","expiresAt":"2026-12-15T17:05:03.5+08:00"})"},
      {R"({"ExpiresAt":"0001-01-01T00:00:00Z","code":"c"})",
       R"({"code":"c","expiresAt":"0001-01-01T00:00:00Z"})"},
      {R"({"expiresAt":null})", R"({"code":"","expiresAt":"0001-01-01T00:00:00Z"})"},
      {R"({"expiresAt":"2026-12-15t09:05:03z"})",
       R"(error: json: cannot decode string into time member "expiresAt": parsing time )"
       R"("2026-12-15t09:05:03z" as RFC 3339: bad format)"},
      {R"({"expiresAt":1797325503})",
       R"(error: json: cannot decode number 1797325503 into time member "expiresAt")"},
      {R"({"expiresAt":""})",
       R"(error: json: cannot decode string into time member "expiresAt": parsing time "" )"
       R"(as RFC 3339: too short)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dec<TicketResponse>(c.in), c.want) << c.in;

  Machine m;
  ASSERT_TRUE(json::Decode(R"({"lastSeenAt":"2026-12-15T09:05:03Z"})", m));
  ASSERT_TRUE(m.lastSeenAt.has_value());
  EXPECT_EQ(*m.lastSeenAt, (Time{k20261215T090503, 0, 0}));

  // Encoding a year beyond 9999 fails rather than writing bad text.
  Machine far = SampleMachine();
  // 253402300800 is 10000-01-01T00:00:00Z, one second after the last time with a four-digit year.
  far.createdAt = Time{253402300800, 0, 0};
  EXPECT_EQ(Enc(far), "error: json: cannot encode time: year outside of range [0,9999]");
}

TEST(Types, MachineList) {
  // The text of a default Machine, which is what a null element becomes: rdpAvailable is absent
  // and lastSeenAt is null.
  const std::string zeroMachine =
      R"({"id":0,"name":"","osInfo":"","agentVersion":"","status":"","online":false,)"
      R"("lastSeenAt":null,"configVersion":0,"createdAt":"0001-01-01T00:00:00Z"})";
  // The errors name the level that failed: {} the list, a stray 1 the Machine, and "id":"1" the
  // member.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"null", "[]"},
      {"[]", "[]"},
      {R"([null,{"id":5,"rdpAvailable":false,"unknown":1}])",
       "[" + zeroMachine +
           R"(,{"id":5,"name":"","osInfo":"","agentVersion":"","status":"","online":false,)"
           R"("rdpAvailable":false,"lastSeenAt":null,"configVersion":0,)"
           R"("createdAt":"0001-01-01T00:00:00Z"}])"},
      {"{}", "error: json: cannot decode object into list of Machine"},
      {R"([{"id":1},1])", "error: json: cannot decode number 1 into Machine"},
      {R"([{"id":"1"}])", R"(error: json: cannot decode string into integer member "id")"},
  };
  // Decoding replaces the list held before.
  for (const auto& c : cases) {
    // Starting from one machine makes leftovers visible: null must give [], whereas a bare null
    // leaves a single record untouched.
    EXPECT_EQ(Dec(c.in, MachineList{SampleMachine()}), c.want) << c.in;
  }
}

TEST(Types, IndentedAndFirstValueForms) {
  EXPECT_EQ(json::EncodeIndented(LoginRequest{"u", "p&"}).value_or("error"),
            "{\n  \"username\": \"u\",\n  \"password\": \"p\\u0026\"\n}");
  EXPECT_EQ(json::EncodeIndented(PatchMachineRequest{}).value_or("error"), "{}");
  EXPECT_EQ(json::EncodeIndented(MachineList{}).value_or("error"), "[]");

  // The second object lacks its closing brace, so DecodeFirst can succeed only by stopping after
  // the first value. Decode wants the whole text to be one value and rejects the rest at the t of
  // "trailing".
  const std::string body = R"({"jwt":"t","name":"pc"} trailing {"jwt":"other")";
  IPCBindRequest first;
  ASSERT_TRUE(json::DecodeFirst(body, first));
  EXPECT_EQ(Enc(first), R"({"jwt":"t","name":"pc","osInfo":""})");
  IPCBindRequest whole;
  Status st = json::Decode(body, whole);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid character 't' after top-level value");

  IPCBindRequest bad;
  // Even DecodeFirst needs a complete first value of the right kind: a missing brace fails, and so
  // does an array where a record is expected, while null is accepted.
  EXPECT_FALSE(json::DecodeFirst(R"({"jwt":"t")", bad));
  EXPECT_FALSE(json::DecodeFirst(R"([{"jwt":"t"}] x)", bad));
  EXPECT_TRUE(json::DecodeFirst("null trailing", bad));
}

}  // namespace
}  // namespace corvane::types
