// The JSON wire format on arbitrary bytes: whatever parses is written back,
// and the written text parses again to the same value and is written the same
// way (compact and indented alike); the first value of a text parses alone
// too. Then the records: whatever decodes into one is encoded, decoded and
// encoded again to the same text, and a failed decode leaves the record as it
// was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "common/json/record.hpp"
#include "common/types/codec.hpp"
#include "fuzz/fuzz_check.hpp"

namespace corvane::fuzz {
namespace {

bool Same(const json::Value& a, const json::Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text ||
      a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first ||
        !Same(a.members[i].second, b.members[i].second)) {
      return false;
    }
  }
  return true;
}

std::string Write(const json::Value& v, int indent) {
  json::Writer w(indent);
  json::WriteValue(w, v);
  return w.Take();
}

void CheckValueRoundTrip(std::string_view text) {
  Result<json::Value> first = json::ParseFirst(text);
  Result<json::Value> whole = json::Parse(text);
  if (!whole) return;
  CORVANE_FUZZ_CHECK(first && Same(*first, *whole), "ParseFirst disagrees with Parse");

  const std::string compact = Write(*whole, 0);
  Result<json::Value> again = json::Parse(compact);
  CORVANE_FUZZ_CHECK(again,
                     "written text does not parse: " + compact + "\n" + again.error().Text());
  CORVANE_FUZZ_CHECK(Same(*whole, *again), "written text parses to another value: " + compact);
  CORVANE_FUZZ_CHECK(Write(*again, 0) == compact, "second writing differs from " + compact);

  const std::string indented = Write(*whole, 2);
  Result<json::Value> fromIndented = json::Parse(indented);
  CORVANE_FUZZ_CHECK(fromIndented && Same(*whole, *fromIndented),
                     "indented text does not parse to the value: " + indented);

  // Whatever follows a complete first value is not looked at.
  Result<json::Value> prefix = json::ParseFirst(compact + "}{,x");
  CORVANE_FUZZ_CHECK(prefix && Same(*whole, *prefix), "first value lost its ending: " + compact);
}

template <class R>
std::string EncodedOrWhy(const R& record) {
  Result<std::string> text = json::Encode(record);
  return text ? *text : "cannot encode: " + text.error().Text();
}

// A record decoded from the input encodes to text that decodes to a record
// encoding the same; a failed decode changes nothing.
template <class R>
void CheckRecord(const json::Value& value, const R& before) {
  R record = before;
  if (!json::DecodeValue(value, record)) {
    CORVANE_FUZZ_CHECK(EncodedOrWhy(record) == EncodedOrWhy(before),
                       "a failed decode changed the record");
    return;
  }
  Result<std::string> encoded = json::Encode(record);
  if (!encoded) {
    // Times keep the offset they were written in, so their year is the one
    // read; only a year the text format cannot show fails.
    CORVANE_FUZZ_CHECK(encoded.error().Text().starts_with("json: cannot encode time"),
                       encoded.error().Text());
    return;
  }
  R again{};  // members left out when empty must come back empty
  Status st = json::Decode(*encoded, again);
  CORVANE_FUZZ_CHECK(st, "encoded record does not decode: " + *encoded + "\n" + st.error().Text());
  CORVANE_FUZZ_CHECK(EncodedOrWhy(again) == *encoded, "second encoding differs from " + *encoded);
}

types::Machine StartingMachine() {
  types::Machine m;
  m.id = 7;
  m.name = "before";
  m.rdpAvailable = true;
  m.lastSeenAt = json::Time{1700000000, 5, 3600};
  m.configVersion = 3;
  return m;
}

void CheckRecords(std::string_view text) {
  Result<json::Value> value = json::Parse(text);
  if (!value) return;
  CheckRecord(*value, StartingMachine());
  CheckRecord(*value, types::MachineList{StartingMachine()});
  CheckRecord(*value, types::IPCStatus{.bound = true, .machineId = 9, .lastError = "x"});
  CheckRecord(*value, types::IPCBindRequest{"jwt", "name", "os"});
  CheckRecord(*value, types::PatchMachineRequest{std::string("n"), std::nullopt});
  CheckRecord(*value, types::RedeemResponse{.sessionId = 1, .frpsAddr = "relay", .bindPort = 2});
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::fuzz::CheckValueRoundTrip(text);
  corvane::fuzz::CheckRecords(text);
  return 0;
}
